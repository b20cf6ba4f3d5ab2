// What the updater decides before it touches the disk: the signing key, minisign signatures
// (Ed25519), release versions and the release manifest the update endpoint serves.
//
// Threads: pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// A minisign signature check fed with the signed data piece by piece, so that a download is
// checked while it arrives and never held whole. The signature is the manifest's text (Base64
// of the signature file, or the file's text) in the prehashed form ("ED", BLAKE2b-512), each
// piece hashed as it comes; the trusted comment must carry its global signature. The legacy form
// ("Ed") signs the data itself, which would have to be kept whole until `finish`: it is refused.
// Move-only; one thread at a time.
class SignatureCheck {
  public:
    // Reads the signature and checks that the key signed it; fails before any data is read.
    [[nodiscard]] static Result<SignatureCheck> start(std::string_view signature,
                                                      const PublicKey& key);
    SignatureCheck(SignatureCheck&&) noexcept;
    SignatureCheck& operator=(SignatureCheck&&) noexcept;
    ~SignatureCheck();

    void update(std::span<const std::uint8_t> data);
    // Checks the data fed so far; answers the trusted comment.
    [[nodiscard]] Result<std::string> finish();

  private:
    struct State;
    explicit SignatureCheck(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The same check over data held whole.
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

// Checks the contents of the ".installed" marker of an unpacked, signed release (the version it
// lays in place, on its first line) against the version the manifest offered and the running
// one: only that version, and only when it is newer, may be installed. The signature covers
// the archive, so this is what ties the installed version to the signature.
[[nodiscard]] Result<SemVer> check_installed_marker(std::string_view marker, const SemVer& offered,
                                                    const SemVer& running);

// True for an "https://" address (case-insensitive scheme).
[[nodiscard]] bool is_https(std::string_view url);

}  // namespace atrium::update
