#include "lib/CloseToTray.h"

#include "atrium/JsonRead.h"
#include "atrium/Tray.h"
#include "lib/TrayMenu.h"

namespace app_lib {
namespace {

bool tray_icon_shown(const atrium::AppHandle& app) {
    auto tray = app.tray_by_id(kTrayId);
    auto* native = tray ? tray->native_for_main_thread() : nullptr;
    return native && native->is_shown();
}

}  // namespace

void arm_close_to_tray(const atrium::AppHandle& app) {
    auto close_to_tray = std::make_shared<std::atomic<bool>>(true);
    (void)app.listen(kSetCloseToTrayEvent, [close_to_tray](const atrium::Event& event) {
        on_set_close_to_tray(*close_to_tray, event);
    });
    if (auto main = app.get_webview_window("main")) {
        // A weak handle: the window keeps its handlers, which must not keep the window.
        std::weak_ptr<atrium::Window> weak = main;
        main->on_window_event([weak, close_to_tray](platform::WindowEvent& event) {
            on_main_window_event(weak, *close_to_tray, event);
        });
        if (auto tray = app.tray_by_id(kTrayId))
            (void)tray->set_shown_handler(
                [weak](atrium::TrayIcon&, bool shown) { on_tray_icon_shown_changed(weak, shown); });
    }
}

void on_set_close_to_tray(std::atomic<bool>& close_to_tray, const atrium::Event& event) {
    // Only JSON whitespace may surround the value; the reader would skip a byte-order mark.
    if (event.payload.starts_with("\xEF\xBB\xBF")) return;
    // Nor may a NUL follow it: the reader takes a NUL for the end of the text.
    if (event.payload.find('\0') != std::string::npos) return;
    const auto value = atrium::json_read::parse(event.payload);
    if (!value) return;
    if (value->is_boolean()) {
        close_to_tray.store(value->get<bool>());
    } else if (value->is_object()) {
        auto enabled = value->find("enabled");
        if (enabled != value->end() && enabled->is_boolean())
            close_to_tray.store(enabled->get<bool>());
    }
}

void on_main_window_event(const std::weak_ptr<atrium::Window>& main,
                          const std::atomic<bool>& close_to_tray, platform::WindowEvent& event) {
    if (event.kind != platform::WindowEventKind::CloseRequested) return;
    auto window = main.lock();
    if (!window) return;
    if (close_to_tray.load()) {
        event.close_prevented = true;
        if (tray_icon_shown(window->app_handle()))
            (void)window->hide();
        else
            (void)window->minimize();
    } else {
        window->app_handle().exit(0);
    }
}

void on_tray_icon_shown_changed(const std::weak_ptr<atrium::Window>& main, bool shown) {
    auto window = main.lock();
    if (shown || !window) return;
    if (auto visible = window->is_visible(); !visible || *visible) return;
    // Minimized before it is shown, so that it maps straight into the minimized state.
    (void)window->minimize();
    (void)window->show();
}

}  // namespace app_lib
