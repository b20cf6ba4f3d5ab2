// The shared core behind AppHandle: framework-internal, for the framework's own modules.
#pragma once

#include <map>
#include <mutex>

#include "atrium/App.h"
#include "atrium/Resources.h"
#include "platform/MainLoop.h"

namespace atrium {

class MenuEntry;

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

    std::uint64_t listen(std::string event, EventHandler handler);
    void unlisten(std::uint64_t id);
    void notify_listeners(const Event& event);
    // Delivers an emitted event to the pages; installed by the IPC layer.
    std::function<void(const std::string& event, const Json& payload)> page_emitter;

    void request_exit(int code);
    [[nodiscard]] bool exit_requested() const { return exit_requested_.load(); }
    [[nodiscard]] int exit_code() const { return exit_code_.load(); }
    std::atomic<bool> loop_running{false};

private:
    mutable std::mutex windows_mutex_;  // guards windows_
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;

    mutable std::mutex trays_mutex_;  // guards trays_
    std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays_;

    std::mutex listeners_mutex_;  // guards listeners_ and next_listener_
    std::map<std::uint64_t, std::pair<std::string, EventHandler>> listeners_;
    std::uint64_t next_listener_ = 1;

    std::atomic<bool> exit_requested_{false};
    std::atomic<int> exit_code_{0};
};

}  // namespace atrium
