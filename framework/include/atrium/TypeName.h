// The full, namespace-qualified name of a type, as the compiler spells it.
#pragma once

#include <string_view>

namespace atrium {

template <typename T>
constexpr std::string_view type_name() {
    std::string_view f = __PRETTY_FUNCTION__;  // "... type_name() [with T = ns::Name; ...]"
    auto start = f.find("T = ") + 4;
    auto end = f.find_first_of(";]", start);
    return f.substr(start, end - start);
}

}  // namespace atrium
