/*
 * Starts and stops the long-running recording and share captures. A start resolves the optional
 * selection to a monitor or window through resolve_capture_target, then passes it to
 * platform::start_capture with the use's settings and handler factory. A stop sets the handle's
 * halt flag, posts a quit to the capture thread until the post lands or the thread has ended,
 * joins the thread and releases the handler. CaptureUse picks only the page-facing error texts
 * and, on start, the recording or default settings.
 */
#include "local_recording/CaptureSession.h"

#include <thread>

namespace app_lib::local_recording {
namespace {

using platform::fail;
using platform::Result;

// Page-facing texts for one CaptureUse; start_failed and stop_failed are prefixes to which the
// platform's own error text is appended.
struct UseTexts {
    const char* window_gone;
    const char* start_failed;
    const char* stop_failed;
};

// Recording gets its own wording; the other use, Share, gets the native-share wording.
UseTexts texts(CaptureUse use) {
    if (use == CaptureUse::Recording)
        return {"выбранное окно уже недоступно — выберите источник записи заново",
                "не удалось начать захват экрана: ", "не удалось остановить захват: "};
    return {"выбранное окно уже недоступно — выберите источник демонстрации заново",
            "не удалось начать нативный захват экрана: ",
            "не удалось остановить нативный захват экрана: "};
}

// Shared body of both starts. A resolution error is passed on with no prefix, while a
// start_capture error gets the use's start prefix; only the recording use gets
// kRecordingCaptureSettings instead of the defaults.
Result<platform::CaptureHandle> start_for(const std::optional<CaptureTargetSelection>& target,
                                          platform::HandlerFactory create, CaptureUse use) {
    // On a failed resolution `create` is dropped here, releasing the construction values.
    auto source = resolve_capture_target(target, use);
    if (!source) return tl::unexpected(source.error());
    auto handle = platform::start_capture(
        *source, use == CaptureUse::Recording ? kRecordingCaptureSettings : kCaptureSettings,
        std::move(create));
    if (!handle) return fail(texts(use).start_failed + handle.error().text);
    return handle;
}

// Shared body of both stops; stop_capture releases the handler whether or not it fails, and only
// the error text gets the use's prefix.
Result<void> stop_for(platform::CaptureHandle handle, CaptureUse use) {
    auto stopped = stop_capture(std::move(handle));
    if (!stopped) return fail(texts(use).stop_failed + stopped.error().text);
    return {};
}

}  // namespace

std::optional<platform::WindowHandle> find_window_by_pid_and_title(
    std::span<const platform::WindowHandle> windows, std::uint32_t pid, std::string_view title) {
    // The scan runs in list order, so if two windows share the pid and title, the earlier one is
    // returned.
    for (platform::WindowHandle window : windows) {
        const std::uint32_t owner = platform::window_process_id(window);
        // An owner of 0 is skipped even when pid is 0, so a selection holding pid 0 never matches.
        if (owner == 0 || owner != pid) continue;
        auto window_title = platform::window_title(window);
        // A title that cannot be read is passed over; any other title must match exactly, with no
        // trimming or case folding.
        if (window_title && *window_title == title) return window;
    }
    return std::nullopt;
}

Result<platform::CaptureSource> resolve_capture_target(
    const std::optional<CaptureTargetSelection>& target, CaptureUse use) {
    if (!target) {
        // Without a target both features take the primary monitor: the window list never holds
        // one of the client's own windows, so there is no own window to prefer.
        auto primary = platform::primary_monitor();
        if (!primary) return fail("не удалось получить главный монитор: " + primary.error().text);
        return platform::CaptureSource(*primary);
    }
    // A monitor is looked up by its stored number; the only other alternative of the variant is
    // the window selection below.
    if (const auto* monitor = std::get_if<MonitorSelection>(&*target)) {
        auto found = platform::monitor_by_index(monitor->index);
        if (!found) return fail("выбранный монитор недоступен: " + found.error().text);
        return platform::CaptureSource(*found);
    }
    const auto& window = std::get<WindowSelection>(*target);
    // Windows are listed afresh at each start, so a window closed or retitled since the picker ran
    // gives the use's window_gone text.
    auto windows = platform::list_capture_windows();
    if (!windows) return fail("не удалось перечислить окна: " + windows.error().text);
    auto found = find_window_by_pid_and_title(*windows, window.pid, window.title);
    if (!found) return fail(texts(use).window_gone);
    return platform::CaptureSource(*found);
}

Result<platform::CaptureHandle> start_recording_capture(
    const std::optional<CaptureTargetSelection>& target, platform::HandlerFactory create) {
    return start_for(target, std::move(create), CaptureUse::Recording);
}

Result<platform::CaptureHandle> start_share_capture(
    const std::optional<CaptureTargetSelection>& target, platform::HandlerFactory create) {
    return start_for(target, std::move(create), CaptureUse::Share);
}

Result<void> stop_recording_capture(platform::CaptureHandle handle) {
    return stop_for(std::move(handle), CaptureUse::Recording);
}

Result<void> stop_share_capture(platform::CaptureHandle handle) {
    return stop_for(std::move(handle), CaptureUse::Share);
}

// The halt flag is set first, so the thread can end on its own even if no quit message lands. The
// handler is released only after the join, so it is destroyed on this thread once the capture
// thread has stopped.
Result<void> stop_capture(platform::CaptureHandle handle) {
    handle.halt->store(true);
    // The thread is moved out and the handle's optional is emptied, so the handle no longer owns
    // the thread from here on.
    auto thread = std::move(*handle.thread);
    handle.thread.reset();
    for (;;) {
        // Posted and ThreadEnded both leave the loop for the join. NoQueueYet retries with no
        // limit, so this loops until the thread reaches its message loop or ends.
        switch (thread.post_quit()) {
            case platform::QuitPost::Posted:
            case platform::QuitPost::ThreadEnded:
                break;
            case platform::QuitPost::NoQueueYet:
                // The thread is between its set-up and its message loop: post again at once.
                std::this_thread::yield();
                continue;
            case platform::QuitPost::Failed:
                thread.detach();  // it sees the halt flag and ends on its own
                // The handler reference is dropped on this failure path too, so a stop releases it
                // whether or not it succeeds.
                handle.handler.reset();
                return fail("Failed to post thread message");
        }
        break;
    }
    // The join's result is returned as the stop's result, so an error the capture thread ended
    // with is reported to the caller.
    auto joined = thread.join();
    handle.handler.reset();  // the last reference destroys the handler here, on this thread
    return joined;
}

}  // namespace app_lib::local_recording
