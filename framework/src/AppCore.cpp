// The application core's windows by label, event listeners, and exit and restart requests.
// Page calls are in Ipc.cpp.
#include "atrium/App.h"

#include <fmt/format.h>

#include "atrium/AppCore.h"
#include "atrium/Menu.h"

namespace atrium {

// Any thread: the lookup runs under windows_mutex_ and answers null when no window has the label.
std::shared_ptr<Window> AppCore::window(std::string_view label) const {
    std::lock_guard guard(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

// Copies the shared pointers under the lock, so callers can walk the result without holding it
// while windows are added or forgotten.
std::vector<std::shared_ptr<Window>> AppCore::windows() const {
    std::lock_guard guard(windows_mutex_);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [label, w] : windows_) out.push_back(w);
    return out;
}

namespace {

// A settings value without a title gets "Atrium App"; the URL and page scripts are passed in
// separately rather than read from the settings.
platform::WindowOptions to_options(const WindowSettings& s, std::string url,
                                   const std::vector<std::string>& scripts) {
    platform::WindowOptions o;
    o.label = s.label;
    o.url = std::move(url);
    o.title = s.title.value_or("Atrium App");
    o.width = s.width;
    o.height = s.height;
    o.min_width = s.min_width;
    o.min_height = s.min_height;
    o.max_width = s.max_width;
    o.max_height = s.max_height;
    o.x = s.x;
    o.y = s.y;
    o.center = s.center;
    o.resizable = s.resizable;
    o.maximizable = s.maximizable;
    o.minimizable = s.minimizable;
    o.closable = s.closable;
    o.focus = s.focus;
    o.focusable = s.focusable;
    o.visible = s.visible;
    o.decorations = s.decorations;
    o.shadow = s.shadow;
    o.fullscreen = s.fullscreen;
    o.maximized = s.maximized;
    o.transparent = s.transparent;
    o.always_on_top = s.always_on_top;
    o.always_on_bottom = s.always_on_bottom;
    o.skip_taskbar = s.skip_taskbar;
    o.content_protected = s.content_protected;
    o.drag_drop_enabled = s.drag_drop_enabled;
    o.zoom_hotkeys_enabled = s.zoom_hotkeys_enabled;
    o.theme = s.theme;
    o.background_color = s.background_color;
    o.devtools = s.devtools;
    o.incognito = s.incognito;
    o.javascript_disabled = s.javascript_disabled;
    o.user_agent = s.user_agent;
    o.init_scripts = scripts;
    return o;
}

}  // namespace

// Fails with "a webview with label `…` already exists" when the label is taken, before any plugin
// or native window is involved.
Result<std::shared_ptr<Window>> AppCore::create_window(const WindowSettings& settings) {
    if (window(settings.label))
        return platform::fail(
            fmt::format("a webview with label `{}` already exists", settings.label));
    AppHandle handle(shared_from_this());
    WindowSettings prepared = settings;
    // Plugins adjust only the copy used to build the native window, while the window is registered
    // below under the original settings' label.
    for (auto& plugin : plugins) plugin->prepare_window(handle, prepared);
    auto native = host->create_window(
        to_options(prepared, handle.resolve_window_url(prepared), page_scripts));
    if (!native) return tl::unexpected(native.error());
    auto w = std::make_shared<Window>(settings.label, weak_from_this(), std::move(*native));
    std::weak_ptr<Window> weak = w;
    // The handler holds the window weakly, so it never keeps the window alive, and events arriving
    // after the window is gone are dropped.
    w->native_for_main_thread()->set_event_handler([weak](platform::WindowEvent& e) {
        if (auto self = weak.lock()) self->dispatch_event(e);
    });
    // Page calls reach the core by label and are dropped once the core is gone.
    w->native_for_main_thread()->set_call_handler(
        [core = weak_from_this(), label = settings.label](platform::PageCall call) {
            if (auto self = core.lock()) self->serve_page_call(label, std::move(call));
        });
    {
        std::lock_guard guard(windows_mutex_);
        windows_.emplace(settings.label, w);
    }
    // Plugins are told only after registration, so window(label) already finds the new window from
    // inside on_window_created.
    for (auto& plugin : plugins) plugin->on_window_created(handle, *w);
    if (app_menu) {
        refresh_menu_bars(handle);
    }
    return w;
}

// The window is moved into `gone`, declared before the guard, so its destructor runs after the
// mutex is released.
void AppCore::forget_window(const std::string& label) {
    window_menus.erase(label);
    std::shared_ptr<Window> gone;  // released outside the lock
    std::lock_guard guard(windows_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
        gone = std::move(it->second);
        windows_.erase(it);
    }
}

// Each call takes a fresh id from a counter; unlisten(id) removes just that entry.
std::uint64_t AppCore::listen(std::string event, EventHandler handler) {
    std::lock_guard guard(listeners_mutex_);
    auto id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

void AppCore::unlisten(std::uint64_t id) {
    std::lock_guard guard(listeners_mutex_);
    listeners_.erase(id);
}

// Handlers are copied under the lock and called after it is released, so a handler may listen or
// unlisten, and one removed meanwhile may still run this once.
void AppCore::notify_listeners(const Event& event) {
    std::vector<EventHandler> matching;
    {
        std::lock_guard guard(listeners_mutex_);
        for (auto& [id, entry] : listeners_)
            if (entry.first == event.name) matching.push_back(entry.second);
    }
    for (auto& handler : matching) handler(event);
}

void AppCore::request_exit(int code) {
    // exchange lets only the first request count; the codes of later requests are ignored.
    if (exit_requested_.exchange(true)) return;
    exit_code_.store(code);
    if (!loop || !loop_running.load()) return;  // App::run() sees the request before looping
    auto self = shared_from_this();
    AppHandle(self).run_on_main_thread([self] {
        AppHandle handle(self);
        std::vector<std::function<void(AppHandle&)>> hooks;
        {
            std::lock_guard guard(self->exit_hooks_mutex_);
            // Swapping hooks out under the lock runs each hook once and leaves any hook added
            // during the run uncalled; plugins' on_exit runs after all hooks, then the loop quits.
            hooks.swap(self->exit_hooks_);
        }
        for (auto& hook : hooks) hook(handle);
        for (auto& plugin : self->plugins) plugin->on_exit(handle);
        self->loop->quit();
    });
}

// A restart is ignored once an exit is pending; the flag is set before request_exit(0) so App::run
// sees it after the loop ends.
void AppCore::request_restart() {
    if (exit_requested_.load()) return;
    restart_requested_.store(true);
    request_exit(0);
}

void AppCore::add_exit_hook(std::function<void(AppHandle&)> hook) {
    std::lock_guard guard(exit_hooks_mutex_);
    exit_hooks_.push_back(std::move(hook));
}

}  // namespace atrium
