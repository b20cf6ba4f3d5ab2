// Absolute URLs ("scheme://host[:port]/path?query#fragment") and semantic versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace atrium {

using platform::Error;
using platform::Result;

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case; empty for URLs without an authority
    std::optional<std::uint16_t> port;
    std::string path;  // "/" at least when there is a host
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Fails with a description of what is wrong ("relative URL without a base", ...).
    [[nodiscard]] static Result<Url> parse(std::string_view text);
    // "scheme://host[:port]", the port left out when it is the scheme's default.
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::string to_string() const;
    // This URL with its path, query and fragment replaced by `relative` (an absolute path or
    // a path relative to the root).
    [[nodiscard]] Url join_path(std::string_view relative) const;

    friend bool operator==(const Url&, const Url&) = default;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // empty when there is no pre-release part
    std::string build;  // empty when there is no build metadata

    [[nodiscard]] static Result<SemVer> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

}  // namespace atrium
