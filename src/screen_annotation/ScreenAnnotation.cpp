#include "screen_annotation/ScreenAnnotation.h"

#include "lib/NotAvailable.h"

namespace app_lib::screen_annotation {

atrium::Result<void> build_overlay_windows(const atrium::AppHandle&, std::optional<std::uint64_t>,
                                           Toolbar) {
    return platform::fail(not_available_text("screen annotation"));
}

}  // namespace app_lib::screen_annotation
