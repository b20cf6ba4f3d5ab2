// The answer of an ability that this build of the client does not have yet.
#pragma once

#include <string>
#include <string_view>

namespace app_lib {

inline std::string not_available_text(std::string_view what) {
    return std::string(what) + " is not available in this build";
}

}  // namespace app_lib
