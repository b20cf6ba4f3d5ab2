// The shared core behind AppHandle: framework-internal, for the framework's own modules.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "atrium/App.h"
#include "atrium/Authority.h"
#include "atrium/Resources.h"
#include "atrium/Runtime.h"
#include "platform/MainLoop.h"

namespace atrium {

class MenuEntry;
class PageEvents;

class AppCore : public std::enable_shared_from_this<AppCore> {
  public:
    AppContext context;
    std::shared_ptr<StateStore> states;
    std::vector<std::unique_ptr<Plugin>> plugins;
    // The framework's own command groups ("event", "window", "app", ...), consulted like
    // plugins for "plugin:<group>|<command>" before the client's plugins.
    std::vector<std::unique_ptr<Plugin>> core_groups;
    // What pages hold by id: images, menus.
    ResourceTable resources;
    // The menu bar of every window, and the windows' own ones that replace it; main thread.
    std::shared_ptr<MenuEntry> app_menu;
    std::map<std::string, std::shared_ptr<MenuEntry>, std::less<>> window_menus;
    CommandHandler command_handler;
    SetupHook setup;
    bool dev_mode = false;

    std::unique_ptr<platform::MainLoop> loop;
    std::unique_ptr<platform::WebViewHost> host;  // main thread only

    // Scripts placed into every page, in order: the framework's, then the plugins'.
    std::vector<std::string> page_scripts;

    [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) const;
    [[nodiscard]] std::vector<std::shared_ptr<Window>> windows() const;
    // Main thread.
    [[nodiscard]] Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings);
    void forget_window(const std::string& label);

    // Tray icons by id, kept for the application's life. keep_tray fails when the id is taken.
    [[nodiscard]] std::shared_ptr<TrayIcon> tray(std::string_view id) const;
    [[nodiscard]] bool keep_tray(std::shared_ptr<TrayIcon> tray);
    // Takes the icon off the desktop and forgets it; false when there is none of `id`. Main
    // thread.
    bool remove_tray(std::string_view id);

    std::uint64_t listen(std::string event, EventHandler handler);
    void unlisten(std::uint64_t id);
    void notify_listeners(const Event& event);
    // Delivers an emitted event to the pages; installed by the IPC layer.
    std::function<void(const std::string& event, const Json& payload)> page_emitter;

    // IPC. The pages' event listeners, and the runtime that runs tasks and native listeners
    // of the pages' events.
    std::shared_ptr<PageEvents> page_events;
    std::unique_ptr<Runtime> runtime;
    // Serves one call made by a page of window `label`: its origin, the command authority,
    // then the body is read and the call routed. A long JSON body is read on the blocking pool
    // while the main loop runs; the window's later calls wait for it, so that a window's calls
    // reach their handlers in order. Main thread.
    void serve_page_call(const std::string& label, platform::PageCall call);
    // Checks `call` with the command authority and hands it to its handler: the command
    // handler for the client's own commands, a core group or plugin for "plugin:<name>|<cmd>".
    // Every refusal answers the call. Main thread.
    void route_call(Invoke& call, const CallOrigin& origin);
    // The command authority's part of route_call: false, with the call answered, when refused.
    bool admit_call(Invoke& call, const CallOrigin& origin);
    // The routing part of route_call, for a call already admitted.
    void dispatch_call(Invoke& call);
    // Judged by the view's URL as the client recorded it when its load committed: local when
    // it is of the application origin (or, in development mode, of the development URL's
    // origin) and the calling document agrees.
    [[nodiscard]] CallOrigin classify_origin(const std::string& document_url,
                                             const std::string& view_url) const;
    // How a page call from `document_url` in a view at `view_url` is judged: classify_origin
    // and the view's origin, kept for the last pair of URLs. Main thread.
    struct Caller {
        std::string document_url, view_url;
        CallOrigin origin;
        std::string origin_text;
    };
    const Caller& judge_caller(const std::string& document_url, const std::string& view_url);
    // Runs the native listeners of `event` on a worker of the runtime; events keep their order.
    // Any thread.
    void notify_listeners_on_runtime(Event event);

    void request_exit(int code);
    void request_restart();
    [[nodiscard]] bool restart_requested() const { return restart_requested_.load(); }
    // What the process was started as: its executable's path and its arguments, read when the
    // application was built (an update may move files under it later).
    std::string launch_executable;
    std::vector<std::string> launch_args;
    void add_exit_hook(std::function<void(AppHandle&)> hook);
    [[nodiscard]] bool exit_requested() const { return exit_requested_.load(); }
    [[nodiscard]] int exit_code() const { return exit_code_.load(); }
    // True while App::run() serves the main loop; work posted once it is false never runs.
    std::atomic<bool> loop_running{false};

  private:
    struct WaitingCall;
    // Dispatches the calls of window `label` that wait at the front of its queue and are ready.
    // Main thread.
    void serve_waiting_calls(const std::string& label);
    // Has `read` make the body of window `label`'s call on the blocking pool; the call then
    // reaches its handler through the main loop, the window's later calls waiting for it.
    // Main thread.
    void read_body_elsewhere(const std::string& label, Invoke call,
                             std::function<Result<InvokeBody>()> read);

    std::optional<Caller> last_caller_;  // judge_caller's; main thread only
    // The calls of each window that wait for a body being read on the blocking pool, in the
    // order they came. Main thread only.
    std::map<std::string, std::deque<std::shared_ptr<WaitingCall>>, std::less<>> waiting_calls_;

    mutable std::mutex windows_mutex_;  // guards windows_
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;

    mutable std::mutex trays_mutex_;  // guards trays_
    std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays_;

    std::mutex listeners_mutex_;  // guards listeners_ and next_listener_
    std::map<std::uint64_t, std::pair<std::string, EventHandler>> listeners_;
    std::uint64_t next_listener_ = 1;

    std::mutex runtime_events_mutex_;  // guards runtime_events_ and draining_
    std::deque<Event> runtime_events_;
    bool draining_ = false;

    std::mutex exit_hooks_mutex_;  // guards exit_hooks_
    std::vector<std::function<void(AppHandle&)>> exit_hooks_;

    std::atomic<bool> exit_requested_{false};
    std::atomic<bool> restart_requested_{false};
    std::atomic<int> exit_code_{0};
};

}  // namespace atrium
