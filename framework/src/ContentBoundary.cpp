/*
 * Guards what leaves the app's pages. It lists the origins the app serves pages from and opens
 * only http and https addresses in the system browser. A development URL is accepted only when it
 * points at this machine. Browser opens run on the runtime's blocking pool, and the caller must
 * say whether the user's action allows one.
 */
#include "atrium/ContentBoundary.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "atrium/Assets.h"
#include "atrium/Log.h"
#include "platform/DesktopOpen.h"

namespace atrium {
namespace {

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

}  // namespace

std::vector<std::string> app_origins(bool dev_mode, const std::optional<Url>& dev_url) {
    // The app's own origin is always first; the dev server's origin is added only in development
    // mode with a URL given.
    std::vector<std::string> origins{std::string(kAppOrigin)};
    if (dev_mode && dev_url) origins.push_back(dev_url->origin());
    return origins;
}

Result<void> open_in_browser(std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed || !is_web_scheme(parsed->scheme) || parsed->host.empty()) {
        auto text = fmt::format(
            "refused to open {} from a page: only http and https addresses go to the browser", url);
        log::warn(kBoundaryLogTarget, text);
        return platform::fail(std::move(text));
    }
    log::info(kBoundaryLogTarget, fmt::format("opening {} in the browser", url));
    return platform::open_with_default_handler(url);
}

void hand_to_browser(Runtime& runtime, const std::string& url, bool may_open) {
    if (!may_open) {
        log::warn(kBoundaryLogTarget,
                  fmt::format("refused to open {} from a page: one address is opened for each "
                              "action of the user",
                              url));
        return;
    }
    (void)runtime.spawn_blocking([url] { (void)open_in_browser(url); });
}

Result<void> check_dev_url(const Url& url) {
    if (is_web_scheme(url.scheme) && is_loopback_host(url.host)) return {};
    return platform::fail(
        fmt::format("the development URL {} is not a loopback address: development mode loads "
                    "pages only from this machine "
                    "(localhost, 127.0.0.1 or [::1])",
                    url.to_string()));
}

}  // namespace atrium
