// What handlers hold of the application: its configuration, managed states, windows and
// runtime, posting work to the main thread, and events. Any thread unless a method says
// otherwise.
#include "atrium/App.h"

#include "Events.h"
#include "atrium/AppCore.h"
#include "atrium/Assets.h"

namespace atrium {

const AppConfig& AppHandle::config() const {
    return core_->context.config;
}
const PackageIdentity& AppHandle::package_info() const {
    return core_->context.package;
}
const std::optional<RgbaImage>& AppHandle::default_window_icon() const {
    return core_->context.default_window_icon;
}
bool AppHandle::dev_mode() const {
    return core_->dev_mode;
}
StateStore& AppHandle::states() const {
    return *core_->states;
}

std::shared_ptr<Window> AppHandle::get_webview_window(std::string_view label) const {
    return core_->window(label);
}
std::vector<std::shared_ptr<Window>> AppHandle::webview_windows() const {
    return core_->windows();
}

Result<std::shared_ptr<Window>> AppHandle::create_window(const WindowSettings& settings) {
    // The shared core pointer is captured by value, so the task holds its own reference to the
    // core while it runs on the main thread.
    auto core = core_;
    return run_on_main_and_wait([core, settings] { return core->create_window(settings); });
}

std::string AppHandle::resolve_window_url(const WindowSettings& settings) const {
    // A text with "://" that parses is returned as the parsed URL's text. One that fails to parse
    // falls through and is treated as a path like any other.
    if (settings.url.find("://") != std::string::npos) {
        if (auto url = Url::parse(settings.url)) return url->to_string();
    }
    const auto& build = core_->context.config.build;
    if (core_->dev_mode && build.dev_url) return build.dev_url->join_path(settings.url).to_string();
    // Outside dev mode, or with no dev URL, the path is joined to the app origin with exactly one
    // slash, e.g. "index.html" becomes kAppOrigin + "/index.html".
    std::string path = settings.url;
    if (!path.starts_with('/')) path = "/" + path;
    return std::string(kAppOrigin) + path;
}

std::vector<platform::MonitorInfo> AppHandle::monitors() const {
    auto core = core_;
    return run_on_main_and_wait([core] { return core->host->monitors(); });
}

platform::Point AppHandle::cursor_position() const {
    auto core = core_;
    return run_on_main_and_wait([core] { return core->host->cursor_position(); });
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const {
    // On the loop thread the function runs inline, before this returns. From any other thread it
    // is queued on the loop and runs later.
    if (is_main_thread()) {
        fn();
    } else {
        core_->loop->post(std::move(fn));
    }
}

bool AppHandle::is_main_thread() const {
    // False while no loop exists, so code running before the loop is set counts as off the main
    // thread.
    return core_->loop && core_->loop->is_loop_thread();
}

std::uint64_t AppHandle::listen(std::string event, EventHandler handler) const {
    return core_->listen(std::move(event), std::move(handler));
}
void AppHandle::unlisten(std::uint64_t id) const {
    core_->unlisten(id);
}

Result<void> AppHandle::emit(const std::string& event, const Json& payload) const {
    // Native listeners get the payload serialized to text first, then pages get it through the
    // page emitter when one is set. Nothing here produces an error.
    core_->notify_listeners(Event{event, payload.dump()});
    if (core_->page_emitter) core_->page_emitter(event, payload);
    return {};
}

void AppHandle::exit(int code) const {
    core_->request_exit(code);
}
void AppHandle::restart() const {
    core_->request_restart();
}
void AppHandle::on_exit(std::function<void(AppHandle&)> hook) const {
    core_->add_exit_hook(std::move(hook));
}

Runtime& AppHandle::runtime() const {
    return *core_->runtime;
}

}  // namespace atrium
