// Writing the little-endian integers of the share's channel messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace app_lib::native_screen_share {

template <typename T>
void put_le(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace app_lib::native_screen_share
