// The screen-annotation commands. They keep no state: every call finds the windows
// "annotation-canvas" and "annotation-toolbar" again by label. Closing only hides them, so a
// later open reuses them. Main thread (the command bridge), one call at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "atrium/App.h"

namespace app_lib::screen_annotation {

using platform::Result;

// The event that close_annotation_overlay emits to every listener, with the payload null.
inline constexpr const char* kClosedEvent = "annotation://closed";

// Builds the windows with the toolbar hidden, unless either window exists already.
[[nodiscard]] Result<void> prewarm_annotation_overlay(const atrium::AppHandle& app,
                                                      std::optional<std::uint64_t> monitor_index);
// Shows the toolbar over the canvas, which stays hidden and lets the pointer through; builds the
// windows when there are none. Reused windows move over the monitor the index names, if they
// cover another; without an index they stay where they are.
[[nodiscard]] Result<void> open_annotation_overlay(const atrium::AppHandle& app,
                                                   std::optional<std::uint64_t> monitor_index);
// Hides both windows and emits "annotation://closed". Never fails.
[[nodiscard]] Result<void> close_annotation_overlay(const atrium::AppHandle& app);
// Lets the canvas take the pointer (interactive) or pass it through; shows the canvas when
// interactive or keep_visible, hides it otherwise. Never shows or hides the toolbar.
[[nodiscard]] Result<void> set_annotation_interactive(const atrium::AppHandle& app,
                                                      bool interactive, bool keep_visible);
// Whether each window is shown; false when it does not exist.
[[nodiscard]] Result<bool> is_annotation_canvas_visible(const atrium::AppHandle& app);
[[nodiscard]] Result<bool> is_annotation_toolbar_visible(const atrium::AppHandle& app);

}  // namespace app_lib::screen_annotation
