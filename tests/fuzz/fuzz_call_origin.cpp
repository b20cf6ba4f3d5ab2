// Fuzzes the origin classifier and the command authority's decision. Input: page URL, NUL,
// command, NUL, window label. Checks that only the client's own origins are local and that a
// remote page reaches nothing but the channel-data fetch.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/Authority.h"

namespace {

// Splits off the text before the first NUL and moves `rest` past it; with no NUL the whole rest is
// the part. Example: "a\0b" yields "a", then "b", then "" for the label.
std::string_view next_part(std::string_view& rest) {
    auto nul = rest.find('\0');
    auto part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return part;
}

const atrium::CommandAuthority& authority() {
    // Built once on first use, granting only "plugin:window|show", to windows labelled "main" or
    // "remote-control-frame-*".
    static const atrium::CommandAuthority instance = [] {
        atrium::CommandGrant grant;
        grant.window_patterns = {*atrium::LabelPattern::parse("main"),
                                 *atrium::LabelPattern::parse("remote-control-frame-*")};
        atrium::CommandGrantTable table;
        table.allowed["plugin:window|show"] = {grant, grant};
        return atrium::CommandAuthority({}, std::move(table));
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto page_url = next_part(rest);
    auto command = next_part(rest);
    auto label = next_part(rest);

    static const auto start_url = atrium::Url::parse("http://localhost:5173/");
    static const std::vector<std::string> schemes = {"tavrix"};
    auto origin = atrium::classify_origin(page_url, *start_url, schemes);

    // A local origin must parse and be one of the three origins the start URL and schemes allow.
    if (origin.kind == atrium::CallOrigin::Kind::Local) {
        auto url = atrium::Url::parse(page_url);
        if (!url) std::abort();
        auto o = url->origin();
        if (o != "atrium://localhost" && o != "tavrix://localhost" && o != "http://localhost:5173")
            std::abort();
    } else if (origin.url != page_url) {
        std::abort();
    }

    // The same label fills both label arguments.
    bool admitted = authority().check(command, label, label, origin).has_value();
    // Apart from the channel-data fetch, an admitted command must come from a local page, and a
    // plugin command only as the granted one on a granted label.
    if (admitted && command != atrium::kFetchChannelDataCommand) {
        if (origin.kind == atrium::CallOrigin::Kind::Remote) std::abort();
        if (command.starts_with("plugin:") &&
            (command != "plugin:window|show" ||
             !(label == "main" || label.starts_with("remote-control-frame-"))))
            std::abort();
    }
    return 0;
}
