// Fuzzes the accelerator texts a page registers as global shortcuts and menus carry
// ("CommandOrControl+Shift+U"). Input: the text. Checks that the parser answers without a fault.
#include <cstdint>
#include <string_view>

#include "atrium/Menu.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)atrium::parse_accelerator(text);
    return 0;
}
