// Fuzzes version texts (a manifest's version, an update's ".installed" marker). Input: the
// text. Checks that a parsed version prints to a text that parses to the same version, and that
// precedence is reflexive and antisymmetric against a fixed version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "atrium/UpdateRelease.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto running = *atrium::SemVer::parse("0.1.24");
    (void)atrium::update::check_installed_marker(text, running, running);
    auto version = atrium::SemVer::parse(text);
    if (!version) return 0;
    auto again = atrium::SemVer::parse(version->to_string());
    if (!again || *again != *version) std::abort();
    using atrium::update::compare;
    if (compare(*version, *version) != 0) std::abort();
    if (compare(*version, running) != -compare(running, *version)) std::abort();
    return 0;
}
