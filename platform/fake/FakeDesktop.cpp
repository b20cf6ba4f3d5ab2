#include "platform/fake/FakeDesktop.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace platform::fake {
namespace {

struct Desktop {
    std::mutex mutex;  // guards everything below
    std::vector<FakeWebWindow*> windows;
    std::map<std::string, SchemeHandler> schemes;
    std::string fail_next;
    std::uint64_t next_handle = 0x1000;
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

}  // namespace

FakeWebWindow::FakeWebWindow(WindowOptions options)
    : options_(std::move(options)),
      visible_(options_.visible),
      position_{options_.x.value_or(0), options_.y.value_or(0)},
      size_{options_.width, options_.height} {
    std::lock_guard guard(desktop().mutex);
    handle_ = desktop().next_handle++;
    desktop().windows.push_back(this);
    focused_ = options_.visible && options_.focus;
}

FakeWebWindow::~FakeWebWindow() {
    std::lock_guard guard(desktop().mutex);
    std::erase(desktop().windows, this);
}

void FakeWebWindow::set_focus() {
    requests_.push_back("focus");
    focused_ = true;
}

void FakeWebWindow::raise(WindowEventKind kind) {
    WindowEvent e{kind};
    if (handler_) handler_(e);
}

void FakeWebWindow::request_close() {
    WindowEvent e{WindowEventKind::CloseRequested};
    if (handler_) handler_(e);
    if (!e.close_prevented) destroy();
}

void FakeWebWindow::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    visible_ = false;
    auto handler = handler_;  // the handler may delete this window
    WindowEvent e{WindowEventKind::Destroyed};
    if (handler) handler(e);
}

Result<void> FakeWebViewHost::register_scheme(const std::string& scheme, SchemeHandler handler) {
    std::lock_guard guard(desktop().mutex);
    if (!desktop().schemes.emplace(scheme, std::move(handler)).second) {
        desktop().schemes[scheme] = std::move(handler);  // a new application in the same test binary
    }
    return {};
}

Result<std::unique_ptr<WebWindow>> FakeWebViewHost::create_window(const WindowOptions& options) {
    {
        std::lock_guard guard(desktop().mutex);
        if (!desktop().fail_next.empty()) return fail(std::exchange(desktop().fail_next, {}));
    }
    return std::unique_ptr<WebWindow>(std::make_unique<FakeWebWindow>(options));
}

std::vector<FakeWebWindow*> windows() {
    std::lock_guard guard(desktop().mutex);
    return desktop().windows;
}

FakeWebWindow* window(const std::string& label) {
    for (auto* w : windows())
        if (w->options().label == label) return w;
    return nullptr;
}

SchemeHandler* scheme_handler(const std::string& scheme) {
    std::lock_guard guard(desktop().mutex);
    auto it = desktop().schemes.find(scheme);
    return it == desktop().schemes.end() ? nullptr : &it->second;
}

void fail_next_window_for_testing(std::string text) {
    std::lock_guard guard(desktop().mutex);
    desktop().fail_next = std::move(text);
}

}  // namespace platform::fake
