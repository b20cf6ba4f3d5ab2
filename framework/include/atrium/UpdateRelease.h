// What the updater decides before it touches the disk: the signing key, minisign signatures
// (Ed25519), release versions and the release manifest the update endpoint serves.
//
// Threads: pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "atrium/Config.h"
#include "atrium/Url.h"
#include "platform/Result.h"

namespace atrium::update {

using platform::Result;

// The manifest key of the builds this client installs.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads the configured key: the Base64 form of a minisign public-key file (or the file's text
// itself).
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view configured);

// Checks a minisign signature of `data`: the manifest's signature text (Base64 of the
// signature file, or the file's text). Both the prehashed ("ED", BLAKE2b-512) and the legacy
// ("Ed") forms; the trusted comment must carry its global signature. Answers the trusted
// comment.
[[nodiscard]] Result<std::string> verify_signature(std::span<const std::uint8_t> data,
                                                   std::string_view signature,
                                                   const PublicKey& key);

// Semantic-version precedence (build metadata ignored): negative, zero or positive.
[[nodiscard]] int compare(const SemVer& a, const SemVer& b);

// The build of one release for this platform.
struct Release {
    SemVer version;
    std::string notes;
    std::string pub_date;  // as written, may be empty
    std::string url;
    std::string signature;
    Json raw;  // the whole manifest
};

// Picks this platform's build out of a manifest (its version may carry a leading "v"). No value
// when the release is not newer than `current`. Fails when the manifest is malformed, has no build
// for `platform`, or names a build without a signature or not on https.
[[nodiscard]] Result<std::optional<Release>> select_release(const Json& manifest,
                                                            std::string_view platform,
                                                            const SemVer& current);

// True for an "https://" address (case-insensitive scheme).
[[nodiscard]] bool is_https(std::string_view url);

}  // namespace atrium::update
