// The screen-annotation operations that the commands run. Main thread.
#pragma once

#include <cstdint>
#include <optional>

#include "atrium/App.h"

namespace app_lib::screen_annotation {

using platform::Result;

// Not in this build: each answers the not-available text.
[[nodiscard]] Result<void> open_annotation_overlay(const atrium::AppHandle& app,
                                                   std::optional<std::uint64_t> monitor_index);
[[nodiscard]] Result<void> prewarm_annotation_overlay(const atrium::AppHandle& app,
                                                      std::optional<std::uint64_t> monitor_index);
[[nodiscard]] Result<void> close_annotation_overlay(const atrium::AppHandle& app);
[[nodiscard]] Result<void> set_annotation_interactive(const atrium::AppHandle& app,
                                                      bool interactive, bool keep_visible);
[[nodiscard]] Result<bool> is_annotation_canvas_visible(const atrium::AppHandle& app);
[[nodiscard]] Result<bool> is_annotation_toolbar_visible(const atrium::AppHandle& app);

}  // namespace app_lib::screen_annotation
