/*
 * Reads test settings from the environment only when test hooks are built in; empty values count
 * as unset.
 */
#include "platform/TestSettings.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> test_setting([[maybe_unused]] const char* name) {
#if TAVRIX_TEST_HOOKS
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
#endif
    return std::nullopt;
}

}  // namespace platform
