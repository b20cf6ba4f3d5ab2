#include "atrium/App.h"

#include <fmt/format.h>

#include <algorithm>

#include "Events.h"
#include "atrium/AppCore.h"
#include "atrium/Assets.h"
#include "atrium/ContentBoundary.h"
#include "atrium/CoreGroups.h"
#include "atrium/Log.h"
#include "atrium/Menu.h"
#include "atrium/Scripts.h"
#include "platform/Process.h"

namespace atrium {

Result<void> Plugin::initialize(AppHandle&, const Json&) { return {}; }
bool Plugin::handle_command(AppHandle&, std::string_view, Invoke&) { return false; }

// ---- AppCore -------------------------------------------------------------------------------

std::shared_ptr<Window> AppCore::window(std::string_view label) const {
    std::lock_guard guard(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppCore::windows() const {
    std::lock_guard guard(windows_mutex_);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [label, w] : windows_) out.push_back(w);
    return out;
}

namespace {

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

// The origin that may read the answer to `request` across origins: that of the page in the web
// view that asked when it is one of the application's, else the application origin.
std::string page_origin(AppCore& core, const platform::SchemeRequest& request) {
    if (auto window = core.window(request.window_label)) {
        if (auto* native = window->native_for_main_thread()) {
            if (auto url = Url::parse(native->url())) {
                const auto origins = app_origins(core.dev_mode, core.context.config.build.dev_url);
                if (std::find(origins.begin(), origins.end(), url->origin()) != origins.end())
                    return url->origin();
            }
        }
    }
    return std::string(kAppOrigin);
}

}  // namespace

Result<std::shared_ptr<Window>> AppCore::create_window(const WindowSettings& settings) {
    if (window(settings.label))
        return platform::fail(fmt::format("a webview with label `{}` already exists", settings.label));
    AppHandle handle(shared_from_this());
    WindowSettings prepared = settings;
    for (auto& plugin : plugins) plugin->prepare_window(handle, prepared);
    auto native = host->create_window(to_options(prepared, handle.resolve_window_url(prepared), page_scripts));
    if (!native) return tl::unexpected(native.error());
    auto w = std::make_shared<Window>(settings.label, weak_from_this(), std::move(*native));
    std::weak_ptr<Window> weak = w;
    w->native_for_main_thread()->set_event_handler([weak](platform::WindowEvent& e) {
        if (auto self = weak.lock()) self->dispatch_event(e);
    });
    w->native_for_main_thread()->set_call_handler(
        [core = weak_from_this(), label = settings.label](platform::PageCall call) {
            if (auto self = core.lock()) self->serve_page_call(label, std::move(call));
        });
    {
        std::lock_guard guard(windows_mutex_);
        windows_.emplace(settings.label, w);
    }
    for (auto& plugin : plugins) plugin->on_window_created(handle, *w);
    if (app_menu) {
        refresh_menu_bars(handle);
    }
    return w;
}

void AppCore::forget_window(const std::string& label) {
    window_menus.erase(label);
    std::shared_ptr<Window> gone;  // released outside the lock
    std::lock_guard guard(windows_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
        gone = std::move(it->second);
        windows_.erase(it);
    }
}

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
    if (exit_requested_.exchange(true)) return;
    exit_code_.store(code);
    if (!loop || !loop_running.load()) return;  // App::run() sees the request before looping
    auto self = shared_from_this();
    AppHandle(self).run_on_main_thread([self] {
        AppHandle handle(self);
        std::vector<std::function<void(AppHandle&)>> hooks;
        {
            std::lock_guard guard(self->exit_hooks_mutex_);
            hooks.swap(self->exit_hooks_);
        }
        for (auto& hook : hooks) hook(handle);
        for (auto& plugin : self->plugins) plugin->on_exit(handle);
        self->loop->quit();
    });
}

void AppCore::request_restart() {
    if (exit_requested_.load()) return;
    restart_requested_.store(true);
    request_exit(0);
}

void AppCore::add_exit_hook(std::function<void(AppHandle&)> hook) {
    std::lock_guard guard(exit_hooks_mutex_);
    exit_hooks_.push_back(std::move(hook));
}

// ---- AppHandle -----------------------------------------------------------------------------

const AppConfig& AppHandle::config() const { return core_->context.config; }
const PackageIdentity& AppHandle::package_info() const { return core_->context.package; }
const std::optional<RgbaImage>& AppHandle::default_window_icon() const {
    return core_->context.default_window_icon;
}
bool AppHandle::dev_mode() const { return core_->dev_mode; }
StateStore& AppHandle::states() const { return *core_->states; }

std::shared_ptr<Window> AppHandle::get_webview_window(std::string_view label) const {
    return core_->window(label);
}
std::vector<std::shared_ptr<Window>> AppHandle::webview_windows() const { return core_->windows(); }

Result<std::shared_ptr<Window>> AppHandle::create_window(const WindowSettings& settings) {
    auto core = core_;
    return run_on_main_and_wait([core, settings] { return core->create_window(settings); });
}

std::string AppHandle::resolve_window_url(const WindowSettings& settings) const {
    if (settings.url.find("://") != std::string::npos) {
        if (auto url = Url::parse(settings.url)) return url->to_string();
    }
    const auto& build = core_->context.config.build;
    if (core_->dev_mode && build.dev_url) return build.dev_url->join_path(settings.url).to_string();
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
    if (is_main_thread()) {
        fn();
    } else {
        core_->loop->post(std::move(fn));
    }
}

bool AppHandle::is_main_thread() const { return core_->loop && core_->loop->is_loop_thread(); }

std::uint64_t AppHandle::listen(std::string event, EventHandler handler) const {
    return core_->listen(std::move(event), std::move(handler));
}
void AppHandle::unlisten(std::uint64_t id) const { core_->unlisten(id); }

Result<void> AppHandle::emit(const std::string& event, const Json& payload) const {
    core_->notify_listeners(Event{event, payload.dump()});
    if (core_->page_emitter) core_->page_emitter(event, payload);
    return {};
}

void AppHandle::exit(int code) const { core_->request_exit(code); }
void AppHandle::restart() const { core_->request_restart(); }
void AppHandle::on_exit(std::function<void(AppHandle&)> hook) const { core_->add_exit_hook(std::move(hook)); }

Runtime& AppHandle::runtime() const { return *core_->runtime; }

// ---- Window --------------------------------------------------------------------------------

Window::Window(std::string label, std::weak_ptr<AppCore> core, std::unique_ptr<platform::WebWindow> native)
    : label_(std::move(label)), core_(std::move(core)), native_(std::move(native)) {}

Window::~Window() = default;

AppHandle Window::app_handle() const { return AppHandle(core_.lock()); }

template <typename F>
auto Window::on_main(F fn) -> Result<std::invoke_result_t<F, platform::WebWindow&>> {
    using R = std::invoke_result_t<F, platform::WebWindow&>;
    auto core = core_.lock();
    if (!core) return platform::fail("window not found");
    auto self = shared_from_this();
    return AppHandle(core).run_on_main_and_wait([self, fn]() -> Result<R> {
        if (!self->native_) return platform::fail("window not found");
        if constexpr (std::is_void_v<R>) {
            fn(*self->native_);
            return {};
        } else {
            return fn(*self->native_);
        }
    });
}

Result<void> Window::show() { return on_main([](platform::WebWindow& w) { w.show(); }); }
Result<void> Window::hide() { return on_main([](platform::WebWindow& w) { w.hide(); }); }
Result<void> Window::set_focus() { return on_main([](platform::WebWindow& w) { w.set_focus(); }); }
Result<void> Window::close() { return on_main([](platform::WebWindow& w) { w.request_close(); }); }
Result<void> Window::destroy() { return on_main([](platform::WebWindow& w) { w.destroy(); }); }
Result<bool> Window::is_visible() { return on_main([](platform::WebWindow& w) { return w.is_visible(); }); }
Result<bool> Window::is_focused() { return on_main([](platform::WebWindow& w) { return w.is_focused(); }); }
Result<std::string> Window::title() { return on_main([](platform::WebWindow& w) { return w.title(); }); }
Result<void> Window::set_title(std::string title) {
    return on_main([title](platform::WebWindow& w) { w.set_title(title); });
}
Result<platform::Point> Window::outer_position() {
    return on_main([](platform::WebWindow& w) { return w.outer_position(); });
}
Result<platform::Point> Window::inner_position() {
    return on_main([](platform::WebWindow& w) { return w.inner_position(); });
}
Result<platform::Size> Window::inner_size() {
    return on_main([](platform::WebWindow& w) { return w.inner_size(); });
}
Result<platform::Size> Window::outer_size() {
    return on_main([](platform::WebWindow& w) { return w.outer_size(); });
}
Result<platform::WindowState> Window::state() {
    return on_main([](platform::WebWindow& w) { return w.state(); });
}
Result<platform::Rect> Window::webview_bounds() {
    return on_main([](platform::WebWindow& w) { return w.webview_bounds(); });
}
Result<platform::Theme> Window::theme() {
    return on_main([](platform::WebWindow& w) { return w.theme(); });
}
Result<double> Window::scale_factor() {
    return on_main([](platform::WebWindow& w) { return w.scale_factor(); });
}
Result<void> Window::toggle_maximize() {
    return on_main([](platform::WebWindow& w) { w.toggle_maximize(); });
}
Result<void> Window::start_dragging() {
    auto r = on_main([](platform::WebWindow& w) { return w.start_dragging(); });
    return r ? *r : tl::unexpected(r.error());
}
Result<void> Window::toggle_devtools() {
    auto r = on_main([](platform::WebWindow& w) { return w.toggle_devtools(); });
    return r ? *r : tl::unexpected(r.error());
}
Result<void> Window::minimize() {
    return on_main([](platform::WebWindow& w) { w.minimize(); });
}
Result<void> Window::set_fullscreen(bool on) {
    return on_main([on](platform::WebWindow& w) { w.set_fullscreen(on); });
}
Result<void> Window::execute_editing_command(std::string command) {
    return on_main([command](platform::WebWindow& w) { w.execute_editing_command(command); });
}
Result<void> Window::set_position(platform::Point p) {
    return on_main([p](platform::WebWindow& w) { w.set_position(p); });
}
Result<void> Window::set_size(platform::Size s) {
    return on_main([s](platform::WebWindow& w) { w.set_size(s); });
}
Result<void> Window::set_always_on_top(bool on) {
    return on_main([on](platform::WebWindow& w) { w.set_always_on_top(on); });
}
Result<void> Window::set_ignore_cursor_events(bool ignore) {
    return on_main([ignore](platform::WebWindow& w) { w.set_ignore_cursor_events(ignore); });
}
Result<void> Window::raise() {
    return on_main([](platform::WebWindow& w) { w.raise(); });
}
Result<void> Window::set_skip_taskbar(bool skip) {
    return on_main([skip](platform::WebWindow& w) { w.set_skip_taskbar(skip); });
}
Result<void> Window::set_accept_focus(bool accept) {
    return on_main([accept](platform::WebWindow& w) { w.set_accept_focus(accept); });
}
Result<void> Window::set_owner(const std::shared_ptr<Window>& owner) {
    return on_main([owner](platform::WebWindow& w) {
        w.set_owner(owner ? owner->native_for_main_thread() : nullptr);
    });
}
Result<void> Window::set_content_protected(bool on) {
    return on_main([on](platform::WebWindow& w) { w.set_content_protected(on); });
}
Result<std::uint64_t> Window::native_handle() {
    return on_main([](platform::WebWindow& w) { return w.native_handle(); });
}
Result<void> Window::eval(std::string script) {
    return on_main([script](platform::WebWindow& w) { w.evaluate_script(script); });
}

void Window::on_window_event(std::function<void(platform::WindowEvent&)> handler) {
    handlers_.push_back(std::move(handler));
}

void Window::dispatch_event(platform::WindowEvent& event) {
    auto self = shared_from_this();  // a handler may drop the last other reference
    for (auto& h : handlers_) h(event);
    if (event.kind == platform::WindowEventKind::Destroyed) {
        native_.reset();
        if (auto core = core_.lock()) core->forget_window(label_);
    }
}

// ---- App -----------------------------------------------------------------------------------

App::App(AppHandle handle) : handle_(std::move(handle)) {}
App::App(App&&) noexcept = default;

App::~App() {
    // Tasks still running may hold the application; let them end before it goes.
    if (auto core = handle_.core(); core && core->runtime) core->runtime->shutdown();
}

Result<int> App::run() {
    auto core = handle_.core();
    if (core->exit_requested()) return core->exit_code();
    Result<void> startup;
    core->loop_running.store(true);
    core->loop->post([&] {
        if (core->exit_requested()) return core->loop->quit();
        auto fail_setup = [&](const Error& e) {
            startup = platform::fail("Failed to setup app: " + e.text);
            core->loop->quit();
        };
        for (const auto& settings : core->context.config.windows) {
            if (!settings.create) continue;
            if (auto w = core->create_window(settings); !w) return fail_setup(w.error());
        }
        if (core->context.assets) core->context.assets->prepare();
        if (core->setup) {
            if (auto r = core->setup(*this); !r) return fail_setup(r.error());
        }
    });
    core->loop->run();
    core->loop_running.store(false);
    if (!startup) return tl::unexpected(startup.error());
    if (core->restart_requested()) {
        auto refused = platform::replace_process(core->launch_executable, core->launch_args);
        return platform::fail("restarting the application failed: " + refused.text);
    }
    return core->exit_code();
}

// ---- Builder -------------------------------------------------------------------------------

Builder::Builder() : states_(std::make_shared<StateStore>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    auto name = plugin->name();
    std::erase_if(plugins_, [&](const auto& p) { return p->name() == name; });
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::dev_mode(bool on) {
    dev_mode_ = on;
    return *this;
}

std::vector<std::string> Builder::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& p : plugins_) names.push_back(p->name());
    return names;
}

Result<App> Builder::build(AppContext context) {
    if (dev_mode_ && context.config.build.dev_url) {
        if (auto allowed = check_dev_url(*context.config.build.dev_url); !allowed)
            return tl::unexpected(allowed.error());
    }
    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    core->states = states_;
    core->command_handler = std::move(command_handler_);
    core->setup = std::move(setup_);
    core->dev_mode = dev_mode_;
    core->runtime = std::make_unique<Runtime>();
    core->launch_executable = platform::executable_path();
    core->launch_args = platform::command_line();
    core->page_events = std::make_shared<PageEvents>();
    core->core_groups.push_back(make_event_group());
    core->page_emitter = [events = std::weak_ptr<PageEvents>(core->page_events)](const std::string& event,
                                                                                 const Json& payload) {
        if (auto e = events.lock()) e->emit(event, std::nullopt, payload);
    };

    auto loop = platform::make_main_loop();
    if (!loop) return tl::unexpected(loop.error());
    core->loop = std::move(*loop);
    core->loop->on_termination_request([weak = std::weak_ptr<AppCore>(core)] {
        if (auto c = weak.lock()) c->request_exit(0);
    });
    auto host = platform::make_webview_host();
    if (!host) return tl::unexpected(host.error());
    core->host = std::move(*host);

    std::weak_ptr<AppCore> weak = core;
    auto registered = core->host->register_scheme(
        "atrium", [weak](platform::SchemeRequest request, platform::SchemeResponder respond) {
            auto core = weak.lock();
            if (!core || !core->context.assets) {
                respond(platform::SchemeResponse{404, {}, ""});
                return;
            }
            // Unpacking a large asset takes long: it runs on the blocking pool, and the answer
            // goes back through the main loop. The runtime ends (and waits for its running tasks)
            // before the context that holds the assets.
            core->runtime->spawn_blocking([assets = core->context.assets.get(), uri = std::move(request.uri),
                                           origin = page_origin(*core, request), respond = std::move(respond)] {
                respond(serve_app_request(*assets, uri, origin));
            });
        });
    if (!registered) return tl::unexpected(registered.error());
    core->host->set_content_boundary(
        {app_origins(core->dev_mode, core->context.config.build.dev_url),
         [](const std::string& url) { (void)open_in_browser(url); }});

    for (auto& group : core::command_groups()) core->core_groups.push_back(std::move(group));
    core->plugins = std::move(plugins_);
    AppHandle handle(core);
    // Every page gets, at its creation and in this order: the framework's bridge, the plugins'
    // scripts, then the global API scripts of the configuration.
    core->page_scripts = {scripts::kInitJs};
    for (auto& plugin : core->plugins) {
        const auto& blocks = core->context.config.plugins;
        auto block = blocks.find(plugin->name());
        if (auto r = plugin->initialize(handle, block == blocks.end() ? Json() : block->second); !r)
            return platform::fail(fmt::format("plugin {} failed to initialize: {}", plugin->name(), r.error().text));
        for (auto& script : plugin->page_scripts()) core->page_scripts.push_back(std::move(script));
        if (core->exit_requested()) break;
    }
    for (const auto& script : core->context.global_api_scripts) core->page_scripts.push_back(script);
    return App(std::move(handle));
}

}  // namespace atrium
