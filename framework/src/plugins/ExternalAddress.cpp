#include "plugins/ExternalAddress.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/DesktopOpen.h"

namespace atrium::plugins {

bool is_external_address(std::string_view address) {
    if (std::any_of(address.begin(), address.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; }))
        return false;
    auto colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(address.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto rest = address.substr(colon + 1);
    if (scheme == "mailto" || scheme == "tel") return !rest.empty();
    if (scheme != "http" && scheme != "https") return false;
    if (!rest.starts_with("//")) return false;
    auto host = rest.substr(2);
    host = host.substr(0, host.find_first_of("/?#"));
    return !host.empty();
}

platform::Result<void> open_external_address(std::string_view command, const std::string& address,
                                             const std::optional<std::string>& with) {
    if (with)
        return platform::fail(std::string(command) +
                              ": opening with a named program is not allowed");
    if (!is_external_address(address))
        return platform::fail(std::string(command) +
                              ": only http, https, mailto and tel addresses can be opened");
    return platform::open_with_default_handler(address);
}

}  // namespace atrium::plugins
