// Fuzzes the release manifest an update endpoint serves. Input: the manifest's text. Checks that
// a release is only ever picked when it is newer than the running version, on https, signed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "atrium/JsonRead.h"
#include "atrium/UpdateRelease.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto current = *atrium::SemVer::parse("0.1.24");
    // As the updater reads the manifest.
    auto manifest =
        atrium::json_read::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) return 0;
    auto release = atrium::update::select_release(*manifest, atrium::update::kPlatformKey, current);
    if (!release || !*release) return 0;
    const auto& r = **release;
    if (atrium::update::compare(r.version, current) <= 0) std::abort();
    if (!atrium::update::is_https(r.url) || r.signature.empty()) std::abort();
    return 0;
}
