/*
 * Turns app-scheme requests into responses from the embedded assets. serve_app_request cuts the
 * query and fragment and checks that the URL lies under the app origin. resolve_asset then
 * percent-decodes the path and tries four candidates, each normalized by asset_key: the path
 * itself, the path with ".html", the path as a directory index, and the root index.html. The MIME
 * type comes from sniffing the bytes, markup first and then binary signatures, unless the path
 * ends in ".svg" or the sniff gives plain text or nothing, in which case the extension table
 * decides. may_read_app_files refuses requests whose Origin header is not one of the app's
 * origins.
 */
#include "atrium/Assets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "atrium/Log.h"
#include "platform/Utf8.h"

namespace atrium {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII-only case folding; bytes outside A to Z must match exactly.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hexadecimal digits become the byte they spell; any other "%" stays.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two following characters that are both hex digits: "%41" becomes "A", while
        // "%4" at the end and "%zz" stay as they are.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool at(std::string_view bytes, std::size_t offset, std::string_view pattern) {
    // Gives false rather than reading out of range when bytes is too short for the pattern at that
    // offset.
    return bytes.size() >= offset + pattern.size() &&
           bytes.substr(offset, pattern.size()) == pattern;
}

using namespace std::string_view_literals;

// Markup that begins an HTML document, each followed by a space or ">".
constexpr std::array kHtmlOpenings = {"<!doctype html"sv,
                                      "<html"sv,
                                      "<head"sv,
                                      "<script"sv,
                                      "<iframe"sv,
                                      "<h1"sv,
                                      "<div"sv,
                                      "<font"sv,
                                      "<table"sv,
                                      "<a"sv,
                                      "<style"sv,
                                      "<title"sv,
                                      "<b"sv,
                                      "<body"sv,
                                      "<br"sv,
                                      "<p"sv,
                                      "<!--"sv};

std::optional<std::string_view> sniff_markup(std::string_view bytes) {
    // A UTF-8 byte order mark and any leading whitespace are skipped before matching.
    if (at(bytes, 0, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
    while (!bytes.empty() && (bytes[0] == ' ' || bytes[0] == '\t' || bytes[0] == '\n' ||
                              bytes[0] == '\r' || bytes[0] == '\f'))
        bytes.remove_prefix(1);
    if (starts_with_nocase(bytes, "<?xml")) return "text/xml";
    for (auto opening : kHtmlOpenings) {
        if (!starts_with_nocase(bytes, opening)) continue;
        // An opening at the very end of the data does not count. The next byte must be a space or
        // '>', so "<a>" is markup, while "<abbr" matches no entry.
        if (bytes.size() == opening.size()) continue;
        char next = bytes[opening.size()];
        if (next == ' ' || next == '>') return "text/html";
    }
    return std::nullopt;
}

struct Signature {
    std::size_t offset;
    std::string_view pattern;
    std::string_view type;
};

// Binary formats, tried in this order after the markup checks.
constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "wOFF"sv, "application/font-woff"},
    Signature{0, "wOF2"sv, "application/font-woff"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
    Signature{0, "OTTO"sv, "application/font-sfnt"},
    Signature{0,
              "\x00"
              "asm"sv,
              "application/wasm"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1F\x8B\x08"sv, "application/gzip"},
    Signature{4, "ftyp"sv, "video/mp4"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    Signature{0, "OggS\x00"sv, "application/ogg"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "fLaC"sv, "audio/flac"},
};

struct Extension {
    std::string_view ext;
    std::string_view type;
};

constexpr std::array kExtensions = {
    Extension{"css", "text/css"},
    Extension{"less", "text/css"},
    Extension{"sass", "text/css"},
    Extension{"styl", "text/css"},
    Extension{"csv", "text/csv"},
    Extension{"html", "text/html"},
    Extension{"ico", "image/vnd.microsoft.icon"},
    Extension{"js", "text/javascript"},
    Extension{"mjs", "text/javascript"},
    Extension{"json", "application/json"},
    Extension{"jsonld", "application/ld+json"},
    Extension{"mp4", "video/mp4"},
    Extension{"bin", "application/octet-stream"},
    Extension{"rtf", "application/rtf"},
    Extension{"svg", "image/svg+xml"},
    Extension{"txt", "text/plain"},
};

std::string type_of_extension(std::string_view path) {
    // Matching is exact and case-sensitive on the text after the last dot. A path with no dot is
    // compared whole, and anything unknown counts as text/html.
    auto dot = path.rfind('.');
    auto ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    for (const auto& e : kExtensions)
        if (e.ext == ext) return std::string(e.type);
    return "text/html";
}

}  // namespace

// Splits on both slash kinds, drops empty and "." segments and rejoins each segment with one
// leading slash, e.g. "a\./b//c" becomes "/a/b/c" and an empty path becomes "/". ".." segments are
// kept as they are.
std::string asset_key(std::string_view path) {
    std::string key;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) ++i;
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) ++end;
        auto segment = path.substr(i, end - i);
        if (!segment.empty() && segment != ".") {
            key.push_back('/');
            key.append(segment);
        }
        i = end;
    }
    return key.empty() ? "/" : key;
}

std::optional<std::string_view> sniff_content_type(std::string_view bytes) {
    if (auto markup = sniff_markup(bytes)) return markup;
    for (const auto& s : kSignatures)
        if (at(bytes, s.offset, s.pattern)) return s.type;
    // RIFF containers are told apart by the form type at offset 8.
    if (at(bytes, 0, "RIFF") && at(bytes, 8, "WEBP")) return "image/webp";
    if (at(bytes, 0, "RIFF") && at(bytes, 8, "WAVE")) return "audio/wav";
    if (at(bytes, 0, "BM") && at(bytes, 6, std::string_view("\0\0\0\0", 4))) return "image/bmp";
    // A byte order mark alone gives text/plain, which choose_mime_type treats as no answer.
    if (at(bytes, 0, "\xEF\xBB\xBF") || at(bytes, 0, "\xFE\xFF") || at(bytes, 0, "\xFF\xFE"))
        return "text/plain";
    return std::nullopt;
}

std::string choose_mime_type(std::string_view bytes, std::string_view path) {
    // SVG files skip sniffing, so one opening with "<?xml" still gets image/svg+xml from its
    // extension.
    if (!path.ends_with(".svg")) {
        auto sniffed = sniff_content_type(bytes);
        if (sniffed && *sniffed != "text/plain") return std::string(*sniffed);
    }
    return type_of_extension(path);
}

Result<ServedAsset> resolve_asset(const AssetSource& assets, std::string_view path) {
    // One trailing slash is dropped, so "/docs/" tries "docs", "docs.html", "docs/index.html" and
    // then "index.html". Decoding happens before the lossy UTF-8 pass, so invalid decoded bytes
    // are replaced.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = platform::utf8_lossy(percent_decode(path));
    if (decoded.empty()) {
        decoded = "index.html";
    } else if (decoded.starts_with('/')) {
        decoded.erase(0, 1);
    }
    const std::string& d = decoded;

    // The last candidate is the root index.html, so any unknown path is served the entry page when
    // that page exists.
    const std::array<std::string, 4> candidates = {d, d + ".html", d + "/index.html", "index.html"};
    std::optional<std::string> bytes;
    std::string resolved;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0 && log::enabled(log::Level::Debug))
            log::write(log::Level::Debug, kAssetLogTarget,
                       fmt::format("Asset `{}` not found; fallback to {}", d, candidates[i]));
        resolved = asset_key(candidates[i]);
        if ((bytes = assets.fetch(resolved))) break;
    }
    if (!bytes) {
        auto text = "asset not found: " + d;
        log::error(kAssetLogTarget, text);
        return platform::fail(std::move(text));
    }
    // HTML that is not valid UTF-8 is served with its invalid sequences replaced.
    if (resolved.ends_with(".html") && !platform::is_valid_utf8(*bytes))
        *bytes = platform::utf8_lossy(*bytes);
    ServedAsset served;
    // The type uses the decoded request path, not the resolved key, so a fallback to index.html
    // for "logo.png" is typed by sniffing the page's bytes and by the ".png" extension only when
    // sniffing finds nothing.
    served.mime_type = choose_mime_type(*bytes, d);
    served.bytes = std::move(*bytes);
    return served;
}

platform::SchemeResponse refused_app_request() {
    // 403 with no headers and an empty body.
    return platform::SchemeResponse{403, {}, ""};
}

bool may_read_app_files(const platform::SchemeRequest& request,
                        const std::vector<std::string>& app_origins) {
    // Requests with no Origin header pass. Every Origin header present must equal one of the app
    // origins exactly, and its name is compared case-insensitively with an exact length.
    for (const auto& h : request.headers) {
        if (h.name.size() != 6 || !starts_with_nocase(h.name, "Origin")) continue;
        if (std::find(app_origins.begin(), app_origins.end(), h.value) == app_origins.end())
            return false;
    }
    return true;
}

platform::SchemeResponse serve_app_request(const AssetSource& assets, std::string_view url,
                                           std::string_view origin) {
    // Query and fragment are cut off before the origin check.
    url = url.substr(0, url.find_first_of("?#"));
    if (!url.starts_with(kAppOrigin)) return refused_app_request();
    const std::string_view path = url.substr(kAppOrigin.size());
    // A URL where the app origin is followed by anything other than '/' is refused, so a longer
    // host that merely starts with the origin text does not match.
    if (!path.empty() && !path.starts_with('/')) return refused_app_request();

    platform::SchemeResponse response;
    response.headers.push_back({"Access-Control-Allow-Origin", std::string(origin)});
    auto served = resolve_asset(assets, path);
    if (!served) {
        // The headers are replaced wholesale: a failed lookup answers 500 with the error text as
        // plain text and keeps the cross-origin header.
        response.status = 500;
        response.headers = {{"Content-Type", "text/plain"},
                            {"Access-Control-Allow-Origin", std::string(origin)},
                            {"X-Content-Type-Options", "nosniff"}};
        response.body = served.error().text;
        return response;
    }
    response.status = 200;
    response.headers.push_back({"Content-Type", served->mime_type});
    // The engine takes the type as given and never guesses another from the bytes.
    response.headers.push_back({"X-Content-Type-Options", "nosniff"});
    if (served->csp_header)
        response.headers.push_back({"Content-Security-Policy", *served->csp_header});
    response.body = std::move(served->bytes);
    return response;
}

}  // namespace atrium
