#include "screen_annotation/AnnotationCommands.h"

#include "lib/NotAvailable.h"

namespace app_lib::screen_annotation {

Result<void> open_annotation_overlay(const atrium::AppHandle&, std::optional<std::uint64_t>) {
    return platform::fail(not_available_text("open_annotation_overlay"));
}
Result<void> prewarm_annotation_overlay(const atrium::AppHandle&, std::optional<std::uint64_t>) {
    return platform::fail(not_available_text("prewarm_annotation_overlay"));
}
Result<void> close_annotation_overlay(const atrium::AppHandle&) {
    return platform::fail(not_available_text("close_annotation_overlay"));
}
Result<void> set_annotation_interactive(const atrium::AppHandle&, bool, bool) {
    return platform::fail(not_available_text("set_annotation_interactive"));
}
Result<bool> is_annotation_canvas_visible(const atrium::AppHandle&) {
    return platform::fail(not_available_text("is_annotation_canvas_visible"));
}
Result<bool> is_annotation_toolbar_visible(const atrium::AppHandle&) {
    return platform::fail(not_available_text("is_annotation_toolbar_visible"));
}

}  // namespace app_lib::screen_annotation
