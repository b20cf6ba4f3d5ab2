/*
 * Records the targets passed to open_with_default_handler instead of opening them. While a failure
 * text is set, every call fails with that text and nothing is recorded.
 * reset_desktop_open_for_testing clears the record and sets the text; an empty text means calls
 * succeed.
 */
#include <mutex>

#include "platform/DesktopOpen.h"
#include "platform/fake/FakeDesktopOpen.h"

namespace platform {
namespace {

std::mutex mutex;  // guards opened and failure
std::vector<std::string> opened;
std::string failure;

}  // namespace

Result<void> open_with_default_handler(std::string_view target) {
    std::lock_guard lock(mutex);
    if (!failure.empty()) return fail(failure);
    opened.emplace_back(target);
    return {};
}

namespace fake {

std::vector<std::string> opened_targets_for_testing() {
    std::lock_guard lock(mutex);
    return opened;
}

void reset_desktop_open_for_testing(std::string failure_text) {
    std::lock_guard lock(mutex);
    opened.clear();
    failure = std::move(failure_text);
}

}  // namespace fake
}  // namespace platform
