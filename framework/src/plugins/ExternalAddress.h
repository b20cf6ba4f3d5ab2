// The addresses that the client hands to the desktop's own programs (browser, mail, phone):
// "http:" and "https:" with a host, "mailto:" and "tel:". Any thread.
#pragma once

#include <string_view>

namespace atrium::plugins {

// True for an address of those four schemes (any letter case) that holds no white space or
// control character.
[[nodiscard]] bool is_external_address(std::string_view address);

}  // namespace atrium::plugins
