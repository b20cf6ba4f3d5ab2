/*
 * Simulates a desktop for tests. A leaked, process-wide Desktop holds the live windows, registered
 * URL schemes, monitors, cursor and scripted window failures under one mutex. FakeWebWindow
 * registers itself on construction and removes itself on destruction; each document it opens is a
 * FakePage that records what is sent to it and refuses sends once closed. Calls from the page go
 * to the window's call handler along with a reply callback that completes a FakeCall, which keeps
 * the first answer and counts all of them. Window events call the handler directly, so destroy and
 * open_document keep local copies in case a handler deletes the window.
 */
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
    ContentBoundary boundary;
    std::string fail_next;
    std::string fail_label, fail_label_text;  // the next window of this label fails
    // Window handles start at 0x1000 and only grow, so every window in the process gets a
    // different one.
    std::uint64_t next_handle = 0x1000;
    std::vector<MonitorInfo> monitors = default_monitors();
    Point cursor;

    static std::vector<MonitorInfo> default_monitors() {
        return {MonitorInfo{"FAKE-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1050}, 1, true}};
    }
};

// Never destroyed: a thread may still use it while the process ends.
Desktop& desktop() {
    static Desktop* d = new Desktop;
    return *d;
}

}  // namespace

// A missing x or y places the window at 0. The constructor takes desktop().mutex, so it must not
// run while the caller holds that mutex.
FakeWebWindow::FakeWebWindow(WindowOptions options)
    : options_(std::move(options)),
      visible_(options_.visible),
      position_{options_.x.value_or(0), options_.y.value_or(0)},
      size_{options_.width, options_.height} {
    std::lock_guard guard(desktop().mutex);
    handle_ = desktop().next_handle++;
    desktop().windows.push_back(this);
    // A hidden window never starts focused, whatever the focus option asks for.
    focused_ = options_.visible && options_.focus;
    // Opens the first document. No DocumentGone is raised, since nothing was replaced.
    open_document(options_.url);
}

FakeWebWindow::~FakeWebWindow() {
    // Closes the page first, so sends from code still holding the page fail instead of reaching a
    // dead window.
    if (page_) page_->close_for_testing();
    std::lock_guard guard(desktop().mutex);
    std::erase(desktop().windows, this);
}

// Replaces the current document. The old page is closed and the new one is named from the label
// and a per-window counter: window "main" gets "main-doc-1", then "main-doc-2". DocumentGone is
// raised only when a page was replaced.
std::shared_ptr<FakePage> FakeWebWindow::open_document(std::string url) {
    const bool replaced = page_ != nullptr;
    if (page_) page_->close_for_testing();
    options_.url = url;
    page_ = std::make_shared<FakePage>(options_.label + "-doc-" + std::to_string(++documents_),
                                       std::move(url));
    auto page = page_;  // a handler may close this window
    if (replaced) raise(WindowEventKind::DocumentGone);
    return page;
}

std::shared_ptr<FakeCall> FakeWebWindow::call(
    std::string command, std::variant<std::string, std::vector<std::uint8_t>> body) {
    // The answer lives in a shared pointer that the reply callback also holds, so a handler may
    // reply later, after this function returns.
    auto answer = std::make_shared<FakeCall>();
    if (!call_handler_) {
        // Without a handler, the call fails at once with a JSON string.
        answer->answer(false, "\"no call handler\"");
        return answer;
    }
    PageCall call;
    call.page = page_;
    call.view_url = options_.url;
    call.command = std::move(command);
    // Moves whichever alternative the body holds, text or bytes, into the call.
    std::visit([&](auto& value) { call.body = std::move(value); }, body);
    call.reply = [answer](bool ok, std::string json) { answer->answer(ok, std::move(json)); };
    // Copies the handler so it stays alive even if the call closes the window or replaces the
    // handler.
    auto handler = call_handler_;
    handler(std::move(call));
    return answer;
}

bool FakePage::is_open() const {
    std::lock_guard guard(mutex_);
    return open_;
}

Result<void> FakePage::send_binary(std::uint32_t channel, std::span<const std::uint8_t> data) {
    std::lock_guard guard(mutex_);
    if (!open_) return fail("the page is gone");
    // Binary messages keep their channel. Text messages use channel 0 and carry the text's bytes.
    messages_.push_back({true, channel, {data.begin(), data.end()}});
    changed_.notify_all();
    return {};
}

Result<void> FakePage::send_text(std::string_view text) {
    std::lock_guard guard(mutex_);
    if (!open_) return fail("the page is gone");
    messages_.push_back({false, 0, {text.begin(), text.end()}});
    changed_.notify_all();
    return {};
}

void FakePage::close_for_testing() {
    std::lock_guard guard(mutex_);
    open_ = false;
}

std::vector<FakePage::Message> FakePage::messages() const {
    std::lock_guard guard(mutex_);
    return messages_;
}

// Waits until at least count messages have arrived or limit passes, then returns how many there
// are, which is fewer than count on timeout.
std::size_t FakePage::wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    return messages_.size();
}

void FakeCall::answer(bool ok, std::string json) {
    std::lock_guard guard(mutex_);
    // Every reply is counted but only the first is kept, so an answer_count above 1 shows a
    // handler replied more than once.
    ++count_;
    if (!answer_) answer_ = Answer{ok, std::move(json)};
    answered_.notify_all();
}

std::optional<FakeCall::Answer> FakeCall::answer() const {
    std::lock_guard guard(mutex_);
    return answer_;
}

std::optional<FakeCall::Answer> FakeCall::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
}

int FakeCall::answer_count() const {
    std::lock_guard guard(mutex_);
    return count_;
}

void FakeWebWindow::set_focus() {
    requests_.push_back("focus");
    focused_ = true;
}

// Visibility, focus, maximized and minimized follow what the fake tracks. The other flags come
// straight from the creation options.
WindowState FakeWebWindow::state() const {
    WindowState s;
    s.visible = visible_;
    s.focused = focused_;
    s.maximized = maximized_;
    s.minimized = minimized_;
    s.fullscreen = options_.fullscreen;
    s.decorated = options_.decorations;
    s.resizable = options_.resizable;
    s.maximizable = options_.maximizable;
    s.minimizable = options_.minimizable;
    s.closable = options_.closable;
    s.always_on_top = options_.always_on_top;
    return s;
}

Result<void> FakeWebWindow::start_dragging() {
    // Fails for a hidden window. For a shown window, it only records the request.
    if (!visible_) return fail("the window is not shown");
    requests_.push_back("start_dragging");
    return {};
}

Result<void> FakeWebWindow::toggle_devtools() {
    // Developer tools must be turned on in the options. An absent setting counts as off.
    if (!options_.devtools.value_or(false))
        return fail("developer tools are disabled for this window");
    devtools_open_ = !devtools_open_;
    return {};
}

void FakeWebWindow::popup_menu(const std::vector<MenuNode>& items, std::optional<Point> at,
                               MenuActivation on_activate) {
    // Stores the menu, its position and its callback so a test can inspect or activate it. Nothing
    // is shown.
    popup_ = items;
    popup_at_ = at;
    popup_activate_ = std::move(on_activate);
}

void FakeWebWindow::set_menu_bar(const std::vector<MenuNode>& items, MenuActivation on_activate) {
    menu_bar_ = items;
    bar_activate_ = std::move(on_activate);
}

void FakeWebWindow::raise(WindowEventKind kind) {
    WindowEvent e{kind};
    if (handler_) handler_(e);
}

void FakeWebWindow::request_close() {
    WindowEvent e{WindowEventKind::CloseRequested};
    if (handler_) handler_(e);
    // The handler may set close_prevented to keep the window. Otherwise the window is destroyed.
    if (!e.close_prevented) destroy();
}

void FakeWebWindow::destroy() {
    // Runs once: later calls, such as a close after destroy, do nothing.
    if (destroyed_) return;
    destroyed_ = true;
    if (page_) page_->close_for_testing();
    visible_ = false;
    // No member is touched after the handler runs, since the handler may have deleted this window.
    auto handler = handler_;  // the handler may delete this window
    WindowEvent e{WindowEventKind::Destroyed};
    if (handler) handler(e);
}

Result<void> FakeWebViewHost::register_scheme(const std::string& scheme, SchemeHandler handler) {
    std::lock_guard guard(desktop().mutex);
    if (!desktop().schemes.emplace(scheme, std::move(handler)).second) {
        desktop().schemes[scheme] =
            std::move(handler);  // a new application in the same test binary
    }
    return {};
}

Result<std::unique_ptr<WebWindow>> FakeWebViewHost::create_window(const WindowOptions& options) {
    {
        std::lock_guard guard(desktop().mutex);
        // A pending fail_next wins over a label failure and is used up by this one call.
        if (!desktop().fail_next.empty()) return fail(std::exchange(desktop().fail_next, {}));
        // The label failure fires only for a window with that label and is then cleared.
        if (!desktop().fail_label.empty() && desktop().fail_label == options.label) {
            desktop().fail_label.clear();
            return fail(std::exchange(desktop().fail_label_text, {}));
        }
    }
    // The lock is released before this point because the FakeWebWindow constructor takes the same
    // mutex.
    return std::unique_ptr<WebWindow>(std::make_unique<FakeWebWindow>(options));
}

void FakeWebViewHost::set_content_boundary(ContentBoundary boundary) {
    std::lock_guard guard(desktop().mutex);
    desktop().boundary = std::move(boundary);
}

ContentBoundary content_boundary() {
    std::lock_guard guard(desktop().mutex);
    return desktop().boundary;
}

std::vector<MonitorInfo> FakeWebViewHost::monitors() const {
    std::lock_guard guard(desktop().mutex);
    return desktop().monitors;
}

Point FakeWebViewHost::cursor_position() const {
    std::lock_guard guard(desktop().mutex);
    return desktop().cursor;
}

void set_monitors_for_testing(std::optional<std::vector<MonitorInfo>> monitors) {
    std::lock_guard guard(desktop().mutex);
    // Passing no value restores the single default monitor.
    desktop().monitors = monitors ? std::move(*monitors) : Desktop::default_monitors();
}

void set_cursor_position_for_testing(Point position) {
    std::lock_guard guard(desktop().mutex);
    desktop().cursor = position;
}

// Returns a copy, so callers can walk it while windows come and go.
std::vector<FakeWebWindow*> windows() {
    std::lock_guard guard(desktop().mutex);
    return desktop().windows;
}

FakeWebWindow* window(const std::string& label) {
    // Returns the first window with that label, or nullptr if there is none.
    for (auto* w : windows())
        if (w->options().label == label) return w;
    return nullptr;
}

SchemeHandler* scheme_handler(const std::string& scheme) {
    std::lock_guard guard(desktop().mutex);
    auto it = desktop().schemes.find(scheme);
    // Returns nullptr when no handler has been registered for the scheme.
    return it == desktop().schemes.end() ? nullptr : &it->second;
}

void fail_window_for_testing(std::string label, std::string text) {
    std::lock_guard guard(desktop().mutex);
    desktop().fail_label = std::move(label);
    desktop().fail_label_text = std::move(text);
}

void fail_next_window_for_testing(std::string text) {
    std::lock_guard guard(desktop().mutex);
    desktop().fail_next = std::move(text);
}

}  // namespace platform::fake
