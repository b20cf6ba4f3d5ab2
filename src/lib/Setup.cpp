/*
 * Prepares the client once its event loop starts: gives remote control its state, hands the hidden
 * build of the annotation windows to a detached thread that waits first, builds the tray menu and
 * icon, arms close-to-tray and registers an exit hook that finishes a running recording. The
 * prewarm delay lives in an atomic, so a test can shorten it from any thread before the detached
 * thread reads it. A failed thread start, a missing window icon or a failed tray build returns at
 * once, leaving the steps before it in effect.
 */
#include "lib/Setup.h"

#include <atomic>
#include <thread>

#include "atrium/Log.h"
#include "atrium/Tray.h"
#include "lib/CloseToTray.h"
#include "lib/TrayMenu.h"
#include "local_recording/LocalRecording.h"
#include "platform/Thread.h"
#include "remote_control/RemoteControlCommands.h"
#include "remote_control/RemoteControlState.h"
#include "remote_control/RemoteControlTrayItem.h"
#include "screen_annotation/ScreenAnnotation.h"

namespace app_lib {
namespace {

constexpr const char* kLogTarget = "app_lib";

// Holds the delay as a count of milliseconds, 300 unless a test stores another.
std::atomic<std::chrono::milliseconds::rep> g_prewarm_delay_ms{kAnnotationPrewarmDelay.count()};

}  // namespace

void set_annotation_prewarm_delay_for_testing(std::chrono::milliseconds delay) {
    g_prewarm_delay_ms.store(delay.count());
}

void prewarm_annotation_on_startup(atrium::AppHandle app) {
    // Read once, as the wait begins; a later store does not change a wait already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_prewarm_delay_ms.load()));
    auto built = screen_annotation::build_overlay_windows(app, std::nullopt,
                                                          screen_annotation::Toolbar::Hidden);
    if (!built)
        atrium::log::warn(kLogTarget, "[annotation] startup prewarm failed: " + built.error().text);
}

atrium::Result<void> setup_app(atrium::App& app) {
    auto& handle = app.handle();

    // Remote control, with or without an input back end.
    std::unique_ptr<remote_control::InputInjector> injector;
    // If the native injector cannot be created, the warning is logged and the state is managed
    // with an empty pointer.
    if (auto native = remote_control::NativeInputInjector::create()) {
        injector = std::move(*native);
    } else {
        atrium::log::warn(kLogTarget,
                          "remote control injector unavailable: " + native.error().text);
    }
    (void)handle.manage(std::make_shared<remote_control::RemoteControlState>(std::move(injector)));
    remote_control::end_control_with_page_or_exit(handle);

    // The start-up build of the annotation windows, on a thread nothing waits for.
    if (auto started = platform::NativeThread::spawn_detached(
            [app_copy = handle] { prewarm_annotation_on_startup(app_copy); });
        !started)
        return tl::unexpected(started.error());

    // The menu; remote control keeps a second handle to its item.
    std::vector<std::shared_ptr<atrium::MenuItem>> items;
    std::shared_ptr<atrium::MenuItem> stop_remote_control;
    // Items are created in kTrayMenu's order; the pointer for stop-remote-control stays empty if
    // no entry has that id.
    for (const auto& entry : kTrayMenu) {
        items.push_back(atrium::MenuItem::create(handle, std::string(entry.id),
                                                 std::string(entry.text), entry.enabled));
        if (entry.id == kStopRemoteControlItem) stop_remote_control = items.back();
    }
    (void)handle.manage(std::make_shared<remote_control::RemoteControlTrayItem>(
        remote_control::RemoteControlTrayItem{stop_remote_control}));
    auto menu = std::make_shared<atrium::Menu>(std::move(items));

    // The tray icon, showing the application's window icon.
    const auto& icon = handle.default_window_icon();
    // Returning here leaves the menu items and the remote-control tray item managed, but no tray
    // icon is built.
    if (!icon)
        return platform::fail("the application has no default window icon for the tray icon");
    auto tray = atrium::TrayIconBuilder(std::string(kTrayId))
                    .menu(menu)
                    .icon(*icon)
                    .tooltip(std::string(kTrayTooltip))
                    .show_menu_on_left_click(true)
                    .on_menu_event(on_tray_menu_event)
                    .on_tray_icon_event(on_tray_icon_event)
                    .build(handle);
    // On this error, close-to-tray is never armed and no exit hook is registered.
    if (!tray) return tl::unexpected(tray.error());

    // Close-to-tray.
    arm_close_to_tray(handle);

    // However the client ends, a running recording is finished first so that its file is whole.
    handle.on_exit([](atrium::AppHandle& app) {
        // With no recording state managed, the hook does nothing.
        if (auto recording = app.try_state<local_recording::LocalRecordingState>())
            local_recording::stop_local_recording_at_exit(*recording);
    });
    return {};
}

}  // namespace app_lib
