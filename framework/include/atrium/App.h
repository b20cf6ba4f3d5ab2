// The application object: builder, plugins, managed states, windows by label, the main-thread
// event loop and posting work to it, native event listeners and the exit request.
//
// Threads: App::run() and everything it calls run on the main thread. AppHandle is a cheap,
// copyable reference usable from any thread; its window requests run at once on the main
// thread and are posted from elsewhere (queries then wait for the answer).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "atrium/Config.h"
#include "atrium/Invoke.h"
#include "atrium/Runtime.h"
#include "atrium/StateStore.h"
#include "platform/WebView.h"

namespace atrium {

class App;
class AppCore;
class AppHandle;
class TrayIcon;
class Window;

// A plugin of the application, initialised in the order of registration.
class Plugin {
  public:
    virtual ~Plugin() = default;
    [[nodiscard]] virtual std::string name() const = 0;
    // Main thread, while the application object is built. `settings` is the plugin's block of
    // the configuration, or null. An error stops the build.
    [[nodiscard]] virtual Result<void> initialize(AppHandle& app, const Json& settings);
    // Scripts the plugin places into every page after the framework's own.
    [[nodiscard]] virtual std::vector<std::string> page_scripts() const { return {}; }
    // Handles the page's call "plugin:<name>|<command>" (already admitted by the command
    // authority) and answers it through call.responder, now or later. Main thread. Returns
    // false when the plugin has no such command; the framework then answers
    // "Command {command} not found".
    virtual bool handle_command(AppHandle& app, std::string_view command, Invoke& call);
    // Main thread, before each window is created: may change what it is created with.
    virtual void prepare_window(AppHandle&, WindowSettings&) {}
    // Main thread, once the window exists and before its page can call anything.
    virtual void on_window_created(AppHandle&, Window&) {}
    // Main thread, once, when the application exits.
    virtual void on_exit(AppHandle&) {}
};

struct Event {
    std::string name;
    std::string payload;  // JSON text
};
using EventHandler = std::function<void(const Event&)>;
using SetupHook = std::function<Result<void>(App&)>;

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    [[nodiscard]] const AppConfig& config() const;
    [[nodiscard]] const PackageIdentity& package_info() const;
    [[nodiscard]] const std::optional<RgbaImage>& default_window_icon() const;
    [[nodiscard]] bool dev_mode() const;

    // Managed states. Any thread.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        return states().manage<T>(std::move(value));
    }
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> try_state() const {
        return states().try_get<T>();
    }
    [[nodiscard]] StateStore& states() const;

    // Windows by label. Any thread.
    [[nodiscard]] std::shared_ptr<Window> get_webview_window(std::string_view label) const;
    [[nodiscard]] std::vector<std::shared_ptr<Window>> webview_windows() const;
    // Creates a window; fails when the label is taken or the platform refuses. Any thread
    // (posted to the main thread and waited for when called elsewhere).
    [[nodiscard]] Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings);
    // The absolute URL a window of these settings loads first.
    [[nodiscard]] std::string resolve_window_url(const WindowSettings& settings) const;

    // The desktop's monitors in the system's order, and the pointer's position. Any thread
    // (waits for the main thread when called elsewhere).
    [[nodiscard]] std::vector<platform::MonitorInfo> monitors() const;
    [[nodiscard]] platform::Point cursor_position() const;

    // The tray icon built under `id`, or null. Any thread.
    [[nodiscard]] std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const;
    // Takes the tray icon of `id` off the desktop and forgets it; false when there is none.
    // Any thread (runs on the main thread).
    bool remove_tray_by_id(std::string_view id) const;

    // Main-thread work: runs fn at once on the main thread, posts it otherwise.
    void run_on_main_thread(std::function<void()> fn) const;
    // Runs fn on the main thread and waits for its result.
    template <typename F>
    auto run_on_main_and_wait(F fn) const -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (is_main_thread()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        run_on_main_thread([task] { (*task)(); });
        return result.get();
    }
    [[nodiscard]] bool is_main_thread() const;

    // Native listeners of application events. Any thread.
    std::uint64_t listen(std::string event, EventHandler handler) const;
    void unlisten(std::uint64_t id) const;
    // Emits an event to native listeners and to every page. Any thread.
    Result<void> emit(const std::string& event, const Json& payload) const;

    // Asks the application to exit with `code` once the current work is done. Any thread.
    void exit(int code) const;
    // Ends the application as exit(0) does (exit hooks, plugins' on_exit), then starts the
    // executable it was started from again, with the same arguments, in this process. Does
    // nothing once an exit was requested. Any thread.
    void restart() const;
    // Adds work that must be done before the process ends, however the application exits
    // (exit(), the end of the event loop's session, SIGTERM, SIGINT, SIGHUP): the hooks run
    // once, on the main thread, in the order they were added, before the plugins' on_exit.
    // Any thread.
    void on_exit(std::function<void(AppHandle&)> hook) const;

    // The asynchronous task runtime. Any thread.
    [[nodiscard]] Runtime& runtime() const;

    [[nodiscard]] const std::shared_ptr<AppCore>& core() const { return core_; }

  private:
    std::shared_ptr<AppCore> core_;
};

// A window and its web view, by label. Requests are carried out on the main thread; a window
// that is gone answers "window not found".
class Window : public std::enable_shared_from_this<Window> {
  public:
    Window(std::string label, std::weak_ptr<AppCore> core,
           std::unique_ptr<platform::WebWindow> native);
    ~Window();

    [[nodiscard]] const std::string& label() const { return label_; }
    // The application of the window. Any thread, while the application lives (always so in
    // the window's own event handlers).
    [[nodiscard]] AppHandle app_handle() const;

    Result<void> show();
    Result<void> hide();
    Result<void> set_focus();
    Result<void> close();    // as the user would: the close can be prevented
    Result<void> destroy();  // without asking
    [[nodiscard]] Result<bool> is_visible();
    [[nodiscard]] Result<bool> is_focused();
    [[nodiscard]] Result<std::string> title();
    Result<void> set_title(std::string title);
    [[nodiscard]] Result<platform::Point> outer_position();
    [[nodiscard]] Result<platform::Point> inner_position();
    [[nodiscard]] Result<platform::Size> inner_size();
    [[nodiscard]] Result<platform::Size> outer_size();
    [[nodiscard]] Result<platform::WindowState> state();
    [[nodiscard]] Result<platform::Rect> webview_bounds();
    [[nodiscard]] Result<platform::Theme> theme();
    [[nodiscard]] Result<double> scale_factor();
    Result<void> set_position(platform::Point p);
    Result<void> set_size(platform::Size s);
    Result<void> set_always_on_top(bool on);
    Result<void> set_ignore_cursor_events(bool ignore);
    Result<void> raise();
    Result<void> set_skip_taskbar(bool skip);
    Result<void> set_accept_focus(bool accept);
    // Keeps this window above `owner` (see platform::WebWindow::set_owner); null: none.
    Result<void> set_owner(const std::shared_ptr<Window>& owner);
    Result<void> set_content_protected(bool on);
    Result<void> toggle_maximize();
    Result<void> start_dragging();
    Result<void> toggle_devtools();
    Result<void> minimize();
    Result<void> set_fullscreen(bool on);
    Result<void> execute_editing_command(std::string command);
    [[nodiscard]] Result<std::uint64_t> native_handle();
    Result<void> eval(std::string script);

    // Adds a handler of this window's events; main thread.
    void on_window_event(std::function<void(platform::WindowEvent&)> handler);

    // The platform window; main thread only, null once destroyed.
    [[nodiscard]] platform::WebWindow* native_for_main_thread() { return native_.get(); }

  private:
    friend class AppCore;
    template <typename F>
    auto on_main(F fn) -> Result<std::invoke_result_t<F, platform::WebWindow&>>;
    void dispatch_event(platform::WindowEvent& event);

    const std::string label_;
    std::weak_ptr<AppCore> core_;
    std::unique_ptr<platform::WebWindow> native_;                        // main thread only
    std::vector<std::function<void(platform::WindowEvent&)>> handlers_;  // main thread only
};

class App {
  public:
    App(App&&) noexcept;
    ~App();

    [[nodiscard]] AppHandle& handle() { return handle_; }

    // Runs the event loop: creates the configured windows, prepares the assets, calls the
    // setup hook, then serves events until exit. Answers the exit code, or the fatal text
    // ("Failed to setup app: ..."). Main thread; blocks.
    [[nodiscard]] Result<int> run();

  private:
    friend class Builder;
    explicit App(AppHandle handle);
    AppHandle handle_;
};

class Builder {
  public:
    Builder();
    ~Builder();

    // Registers a plugin; one of the same name already registered is removed first.
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    // Places a managed state; fails when the type is already managed (the new value dropped).
    template <typename T>
    [[nodiscard]] Result<void> manage(std::shared_ptr<T> value) {
        if (!states_->manage<T>(std::move(value)))
            return platform::fail(StateStore::already_managed_text<T>());
        return {};
    }
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);
    Builder& dev_mode(bool on);

    [[nodiscard]] std::vector<std::string> plugin_names() const;
    [[nodiscard]] const StateStore& states() const { return *states_; }

    // Builds the application object: the event loop, the web-view host and the plugins.
    // Main thread.
    [[nodiscard]] Result<App> build(AppContext context);

  private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::shared_ptr<StateStore> states_;
    CommandHandler command_handler_;
    SetupHook setup_;
    bool dev_mode_ = false;
};

}  // namespace atrium
