// Serving the embedded web application: every request a page makes to the application origin
// is answered from an AssetSource, with fallbacks to the single HTML page, a content type from
// the bytes or the path, and a plain-text 500 answer when nothing can be served; a request for
// another host, or from a page of another origin, is refused. Stateless and read-only: any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/Config.h"
#include "platform/WebView.h"

namespace atrium {

// The origin every page of the application is served from.
inline constexpr std::string_view kAppOrigin = "atrium://localhost";
// The log target of the asset protocol's records.
inline constexpr std::string_view kAssetLogTarget = "atrium::protocol::asset";

struct ServedAsset {
    std::string bytes;
    std::string mime_type;
    std::optional<std::string> csp_header;  // absent: the configuration sets no policy
};

// The table key of a path: "/" and "\" both separate segments; empty and "." segments are
// dropped, ".." is kept; "/" then the segments joined by "/" ("/" when there are none).
[[nodiscard]] std::string asset_key(std::string_view path);

// The type a content sniffer finds from the leading bytes, or none.
[[nodiscard]] std::optional<std::string_view> sniff_content_type(std::string_view bytes);

// The content type of `bytes` served under `path`: the sniffed type unless the path ends in
// ".svg" or the sniffer finds nothing or "text/plain"; then the type of the path's extension,
// "text/html" for an extension it does not know.
[[nodiscard]] std::string choose_mime_type(std::string_view bytes, std::string_view path);

// The file for a request path, after the fallbacks D, D.html, D/index.html and index.html, or
// the error "asset not found: D". Writes a debug record before each fallback and an error
// record when all fail.
[[nodiscard]] Result<ServedAsset> resolve_asset(const AssetSource& assets, std::string_view path);

// The response to a request for `url` from a web view whose page has the origin `origin`: a
// URL of another origin than the application's (another host included) is refused.
[[nodiscard]] platform::SchemeResponse serve_app_request(const AssetSource& assets,
                                                         std::string_view url,
                                                         std::string_view origin);

// The answer to a refused request: status 403, no header and an empty body.
[[nodiscard]] platform::SchemeResponse refused_app_request();

// Whether a request may read the application's files: one without an Origin header (the
// application's own loads) or whose Origin is one of `app_origins`.
[[nodiscard]] bool may_read_app_files(const platform::SchemeRequest& request,
                                      const std::vector<std::string>& app_origins);

}  // namespace atrium
