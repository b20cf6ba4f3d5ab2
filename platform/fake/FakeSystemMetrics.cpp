/*
 * Holds the icon size that system_icon_size answers, 32 until a test sets another, atomically for
 * any thread.
 */
#include <atomic>

#include "platform/SystemMetrics.h"
#include "platform/fake/FakeDesktop.h"

namespace platform {
namespace {
std::atomic<int> g_icon_size{32};
}  // namespace

int system_icon_size() {
    return g_icon_size.load();
}

void fake::set_system_icon_size(int pixels) {
    g_icon_size.store(pixels);
}

}  // namespace platform
