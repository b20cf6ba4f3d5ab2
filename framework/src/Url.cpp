/*
 * Parses absolute URLs into scheme, host, port, path, query and fragment, prints them back, and
 * parses semantic versions with a specific error for each failing part. Url::parse lowercases the
 * scheme and host, drops userinfo and any port equal to the scheme's default, and treats whatever
 * follows the colon without // as a plain path. origin and to_string rebuild text from the parts,
 * while join_path keeps the scheme and authority but replaces the path, query and fragment.
 * SemVer::parse reads three numbers through parse_number and expect_dot, which consume the view
 * they are given, then optional pre-release and build parts checked by valid_identifiers.
 */
#include "atrium/Url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace atrium {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Ports that parse drops from a URL because the scheme implies them; other schemes keep any
// explicit port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool valid_scheme(std::string_view s) {
    // A scheme must start with a letter and continue with letters, digits, +, - or .; empty text
    // fails.
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
    auto trimmed = text;
    // Strips any byte at or below the space character from both ends, which covers control
    // characters and spaces.
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= ' ')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= ' ')
        trimmed.remove_suffix(1);
    // The first colon ends the scheme. Without one, or with an invalid scheme before it, the text
    // is rejected as relative because there is no base to resolve it against.
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos || !valid_scheme(trimmed.substr(0, colon)))
        return platform::fail("relative URL without a base");
    Url url;
    url.scheme = lower(trimmed.substr(0, colon));
    auto rest = trimmed.substr(colon + 1);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Only // after the colon introduces an authority. The authority ends at the next /, and a URL
    // with no path after it gets path "/".
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        auto authority = rest.substr(0, slash);
        url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
        // Userinfo up to the last @ is dropped, so "user:pw@host" keeps "host".
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority = authority.substr(at + 1);
        std::string_view host = authority;
        // A colon counts as a port separator only if no ] follows it, which leaves the colons of a
        // bracketed IPv6 host alone: "[::1]:8080" gives host "[::1]" and port 8080, while "[::1]"
        // has no port.
        auto port_colon = authority.rfind(':');
        if (port_colon != std::string_view::npos &&
            authority.find(']', port_colon) == std::string_view::npos) {
            host = authority.substr(0, port_colon);
            auto port_text = authority.substr(port_colon + 1);
            // An empty port, as in "host:", leaves the port unset.
            if (!port_text.empty()) {
                if (!std::all_of(port_text.begin(), port_text.end(),
                                 [](unsigned char c) { return std::isdigit(c); }))
                    return platform::fail("invalid port number");
                unsigned long value = 0;
                // Overflow is checked digit by digit, so "65536" fails on its last digit and a
                // long run of digits never wraps.
                for (char c : port_text) {
                    value = value * 10 + static_cast<unsigned long>(c - '0');
                    if (value > 65535) return platform::fail("invalid port number");
                }
                url.port = static_cast<std::uint16_t>(value);
            }
        }
        if (host.empty()) return platform::fail("empty host");
        if (host.find_first_of(" <>^|%") != std::string_view::npos)
            return platform::fail("invalid domain character");
        url.host = lower(host);
        if (url.port && url.port == default_port(url.scheme)) url.port.reset();
    } else {
        // Without an authority, as in "mailto:a@b", the host stays empty and the whole remainder
        // is the path.
        url.path = std::string(rest);
    }
    return url;
}

std::string Url::origin() const {
    // A Url without a host has the origin "null"; otherwise the origin is the scheme, the host and
    // any kept port.
    if (host.empty()) return "null";
    return port ? fmt::format("{}://{}:{}", scheme, host, *port)
                : fmt::format("{}://{}", scheme, host);
}

std::string Url::to_string() const {
    // A hostless Url prints as scheme:path, since it has no origin to prefix.
    std::string out = host.empty() ? scheme + ":" + path : origin() + path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Url Url::join_path(std::string_view relative) const {
    Url out = *this;
    out.query.reset();
    out.fragment.reset();
    std::string_view rel = relative;
    if (auto hash = rel.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(rel.substr(hash + 1));
        rel = rel.substr(0, hash);
    }
    if (auto q = rel.find('?'); q != std::string_view::npos) {
        out.query = std::string(rel.substr(q + 1));
        rel = rel.substr(0, q);
    }
    out.path.clear();
    if (!rel.starts_with('/')) out.path.push_back('/');
    out.path.append(rel);
    return out;
}

namespace {

// Consumes the digits at the front of s and leaves s at the first non-digit. A zero followed by
// another digit is rejected, so "0" passes but "01" fails. Overflow is tested before each step:
// value*10+digit fits only when value is at most (UINT64_MAX-digit)/10.
Result<std::uint64_t> parse_number(std::string_view& s, const char* what) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])))
        return platform::fail(
            fmt::format("unexpected {} while parsing {} version number",
                        s.empty() ? "end of input" : fmt::format("character '{}'", s[0]), what));
    if (s[0] == '0' && s.size() > 1 && std::isdigit(static_cast<unsigned char>(s[1])))
        return platform::fail(fmt::format("invalid leading zero in {} version number", what));
    std::uint64_t value = 0;
    while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
        auto digit = static_cast<std::uint64_t>(s[0] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return platform::fail(fmt::format("value of {} version number exceeds u64::MAX", what));
        value = value * 10 + digit;
        s.remove_prefix(1);
    }
    return value;
}

// Consumes one dot or reports what was found instead, for example "unexpected character 'x' after
// minor version number".
Result<void> expect_dot(std::string_view& s, const char* after) {
    if (s.empty() || s[0] != '.')
        return platform::fail(
            fmt::format("unexpected {} after {} version number",
                        s.empty() ? "end of input" : fmt::format("character '{}'", s[0]), after));
    s.remove_prefix(1);
    return {};
}

// Checks a dot-separated list of non-empty identifiers made of ASCII letters, digits and -. The
// loop runs while start is at most size, so a trailing dot produces one more empty piece and
// fails; "rc.", "" and "rc..1" all fail.
bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        auto part = s.substr(start, end - start);
        if (part.empty()) return false;
        for (unsigned char c : part)
            if (!std::isalnum(c) && c != '-') return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// "1.2.3-rc.1+exp.5" gives 1, 2, 3, pre-release "rc.1" and build "exp.5". Surrounding spaces or a
// leading v are errors here.
Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    auto s = text;
    if (s.empty()) return platform::fail("empty string, expected a semver version");
    auto major = parse_number(s, "major");
    if (!major) return tl::unexpected(major.error());
    if (auto r = expect_dot(s, "major"); !r) return tl::unexpected(r.error());
    auto minor = parse_number(s, "minor");
    if (!minor) return tl::unexpected(minor.error());
    if (auto r = expect_dot(s, "minor"); !r) return tl::unexpected(r.error());
    auto patch = parse_number(s, "patch");
    if (!patch) return tl::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (!s.empty() && s[0] == '-') {
        auto end = s.find('+');
        // The pre-release runs from just after - up to + or the end; the offset of + in s includes
        // the -, hence end - 1 as the length.
        auto pre = s.substr(1, end == std::string_view::npos ? s.npos : end - 1);
        if (!valid_identifiers(pre)) return platform::fail("invalid pre-release identifier");
        v.pre = std::string(pre);
        s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    }
    if (!s.empty() && s[0] == '+') {
        auto build = s.substr(1);
        if (!valid_identifiers(build)) return platform::fail("invalid build metadata");
        v.build = std::string(build);
        s = {};
    }
    // Anything left over, as in "1.2.3x", is reported by its first character.
    if (!s.empty())
        return platform::fail(
            fmt::format("unexpected character '{}' after patch version number", s[0]));
    return v;
}

std::string SemVer::to_string() const {
    auto out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

}  // namespace atrium
