/*
 * Builds error text of the form call(object): message, and drops the parentheses when object is
 * empty.
 */
#include "platform/Result.h"

#include <cstring>

namespace platform {

std::string errno_text(const std::string& call, const std::string& object, int err) {
    std::string text = call;
    if (!object.empty()) text += "(" + object + ")";
    return text + ": " + std::strerror(err);
}

}  // namespace platform
