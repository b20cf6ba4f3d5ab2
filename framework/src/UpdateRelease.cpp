/*
 * Checks software updates against a minisign key. It parses the configured public key, verifies a
 * prehashed Ed25519 signature over update data fed in pieces, and compares semantic versions, both
 * to pick a release from a JSON manifest and to confirm the version an update says it installs.
 * SignatureCheck is started from the signature text and the key. It then takes the data through
 * update in any number of chunks, hashing it with BLAKE2b, and finish checks both the file
 * signature and the signed trusted comment before returning the comment. select_release rejects a
 * platform entry that lacks a signature or an https URL before it decides whether the version is
 * newer.
 */
#include "atrium/UpdateRelease.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace atrium::update {
namespace {

// Sizes after Base64 decoding; any other decoded size is rejected.
constexpr std::size_t kKeyFileBytes = 2 + 8 + 32;    // algorithm, key id, Ed25519 key
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;  // algorithm, key id, Ed25519 signature
// Prefixes of the first and third lines of a minisign file. The trusted prefix includes its space,
// and that prefix is stripped from the stored comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    // sodium_init runs once, on the first call, through a function-local static. It returns 1 when
    // the library was already initialised, so any non-negative result counts as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Decodes standard Base64, skipping spaces, tabs and line breaks. The buffer allows three quarters
// of the input plus slack; for example, 56 characters give 45 bytes of room. Decoding that stops
// before the end of the text, as on a stray character, yields nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Splits on \n and drops one trailing \r per line. Empty lines inside are kept, but a final
// newline adds no empty line: "a\r\n\nb\n" gives "a", "", "b". The views point into text, which
// must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The text of a minisign file: configured either as the file itself or as its Base64.
std::optional<std::string> file_text(std::string_view configured) {
    // Text already starting with the untrusted prefix is used as given; anything else must decode
    // wholly from Base64, and the decoded bytes become the file text.
    if (configured.starts_with(kUntrusted)) return std::string(configured);
    auto decoded = base64_decode(configured);
    if (!decoded) return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
}

// Upper-case hex of the bytes in reverse order, so {0x01, 0xAB} prints as AB01; used to show key
// ids in errors.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        out += kDigits[*it >> 4];
        out += kDigits[*it & 0xF];
    }
    return out;
}

// True only for a non-empty run of ASCII digits, so an empty identifier does not count as numeric.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Reads the second line of a minisign public key file, which must decode to exactly 42 bytes
// tagged Ed, followed by the 8-byte key id and the 32-byte key. The first line is checked only for
// its prefix.
Result<PublicKey> parse_public_key(std::string_view configured) {
    auto text = file_text(configured);
    if (!text) return platform::fail("the updater's public key is not Base64 text");
    auto lines = lines_of(*text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return platform::fail("the updater's public key is not a minisign public key");
    auto bytes = base64_decode(lines[1]);
    if (!bytes || bytes->size() != kKeyFileBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return platform::fail("the updater's public key is not a minisign Ed25519 public key");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

// Everything finish needs: both signatures, the key, the trusted comment and the running hash. It
// is held by unique_ptr, so moving a SignatureCheck moves only the pointer.
struct SignatureCheck::State {
    std::array<std::uint8_t, crypto_sign_BYTES> file_signature{};
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
    std::array<std::uint8_t, 32> key{};
    std::string comment;
    crypto_generichash_state hash{};
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

// Validates the four-line signature file before any data is read. The second line must decode to
// 74 bytes, and the fourth to a 64-byte signature over the file signature plus the trusted
// comment. Only the prehashed ED form is accepted, and its key id must match the public key's id.
Result<SignatureCheck> SignatureCheck::start(std::string_view signature, const PublicKey& key) {
    if (!sodium_ready()) return platform::fail("the signature check could not start (libsodium)");
    if (signature.empty()) return platform::fail("the update has no signature");
    auto text = file_text(signature);
    if (!text) return platform::fail("the update's signature is not Base64 text");
    auto lines = lines_of(*text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return platform::fail("the update's signature is not a minisign signature");
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!sig || sig->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES)
        return platform::fail("the update's signature is not a minisign signature");
    // The legacy form signs the data itself, which would have to be held whole until the end.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        return platform::fail(
            "the update's signature is in minisign's legacy form, which the updater refuses: sign "
            "the update in the default, prehashed form (minisign -S without -l)");
    // Once the Ed case is refused, anything not tagged ED is treated as an unknown algorithm.
    if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
        return platform::fail("the update's signature uses an unknown algorithm");
    std::span<const std::uint8_t> key_id(sig->data() + 2, 8);
    if (!std::equal(key_id.begin(), key_id.end(), key.key_id.begin()))
        return platform::fail("the update is signed by another key (key id " + hex(key_id) +
                              ", expected " + hex(key.key_id) + ")");
    auto state = std::make_unique<State>();
    // Skipping the 2-byte tag and the 8-byte key id leaves the 64-byte signature.
    std::copy_n(sig->data() + 10, crypto_sign_BYTES, state->file_signature.begin());
    std::copy_n(global->data(), crypto_sign_BYTES, state->global_signature.begin());
    state->key = key.key;
    state->comment = std::string(lines[2].substr(kTrusted.size()));
    // A keyless hash with the largest output, 64 bytes, which is the digest finish verifies
    // against.
    crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    return SignatureCheck(std::move(state));
}

// May be called with any number of chunks, including empty ones; the digest depends only on their
// concatenation.
void SignatureCheck::update(std::span<const std::uint8_t> data) {
    crypto_generichash_update(&state_->hash, data.data(), data.size());
}

// Finalises the hash, then checks two signatures in order: the file signature over the 64-byte
// digest, then the global signature over the 64 file-signature bytes followed by the comment. The
// trusted comment is returned only when both verify.
Result<std::string> SignatureCheck::finish() {
    auto& s = *state_;
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&s.hash, digest.data(), digest.size());
    if (crypto_sign_verify_detached(s.file_signature.data(), digest.data(), digest.size(),
                                    s.key.data()) != 0)
        return platform::fail("the update's signature does not match its contents");

    std::vector<std::uint8_t> signed_comment(s.file_signature.begin(), s.file_signature.end());
    signed_comment.insert(signed_comment.end(), s.comment.begin(), s.comment.end());
    if (crypto_sign_verify_detached(s.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), s.key.data()) != 0)
        return platform::fail("the update's trusted comment does not match its signature");
    return s.comment;
}

Result<std::string> verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                                     const PublicKey& key) {
    // One-shot form for data held whole in memory, running the same start, update and finish
    // sequence.
    auto check = SignatureCheck::start(signature, key);
    if (!check) return tl::unexpected(check.error());
    check->update(data);
    return check->finish();
}

Result<SemVer> check_installed_marker(std::string_view marker, const SemVer& offered,
                                      const SemVer& running) {
    // Only the first line of the marker counts, with a trailing \r dropped. For example, "2.1.0\n"
    // with offered 2.1.0 and running 2.0.5 returns 2.1.0, while a running 2.1.0 fails as not
    // newer.
    auto line = marker.substr(0, marker.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto version = SemVer::parse(line);
    if (!version)
        return platform::fail("the update's .installed marker does not name a version: " +
                              version.error().text);
    if (*version != offered)
        return platform::fail("the update holds version " + version->to_string() +
                              ", not the offered " + offered.to_string());
    if (compare(*version, running) <= 0)
        return platform::fail("the update's version " + version->to_string() +
                              " is not newer than the running " + running.to_string());
    return *version;
}

// Returns -1, 0 or 1 by semantic version precedence: major, minor and patch numerically, then a
// version without a pre-release above one with it. Build metadata is never read, so 1.0.0+a and
// 1.0.0+b compare equal.
int compare(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    if (a.pre == b.pre) return 0;
    if (a.pre.empty()) return 1;
    if (b.pre.empty()) return -1;
    // Splits on dots and keeps empty pieces; "rc.1" gives "rc" and "1".
    auto split = [](std::string_view s) {
        std::vector<std::string_view> ids;
        for (std::size_t start = 0;;) {
            auto dot = s.find('.', start);
            ids.push_back(s.substr(start, dot - start));
            if (dot == std::string_view::npos) return ids;
            start = dot + 1;
        }
    };
    auto x = split(a.pre), y = split(b.pre);
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        const bool xn = all_digits(x[i]), yn = all_digits(y[i]);
        // Two numeric identifiers compare by length first, then by text at equal length, so "2"
        // ranks below "10". A numeric identifier ranks below an alphanumeric one.
        if (xn && yn) {
            if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;
        }
        // Reached for equal-length numbers or two non-numeric identifiers, which are compared as
        // bytes, so "Beta" sorts before "alpha".
        if (int c = x[i].compare(y[i]); c != 0) return c < 0 ? -1 : 1;
    }
    // When all shared identifiers are equal, the longer list ranks higher: "alpha" is below
    // "alpha.1".
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    return url.size() > kScheme.size() &&
           std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

// Returns an error for a malformed manifest, nullopt when its version is not newer than current,
// and otherwise the release for platform. The version may carry a leading v or V, as in "v1.4.0".
Result<std::optional<Release>> select_release(const Json& manifest, std::string_view platform,
                                              const SemVer& current) {
    if (!manifest.is_object()) return platform::fail("the release manifest is not a JSON object");
    auto version_it = manifest.find("version");
    if (version_it == manifest.end() || !version_it->is_string())
        return platform::fail("the release manifest has no version");
    std::string_view version_text = version_it->get_ref<const std::string&>();
    if (version_text.starts_with('v') || version_text.starts_with('V'))
        version_text.remove_prefix(1);
    auto version = SemVer::parse(version_text);
    if (!version)
        return platform::fail("the release manifest's version \"" + version_it->get<std::string>() +
                              "\" is not a version: " + version.error().text);
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return platform::fail("the release manifest has no platforms");
    auto build = platforms->find(std::string(platform));
    if (build == platforms->end() || !build->is_object())
        return platform::fail("the release manifest has no build for " + std::string(platform));
    // A missing or non-string field reads as empty text.
    auto text_of = [](const Json& object, const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Release release;
    release.url = text_of(*build, "url");
    release.signature = text_of(*build, "signature");
    // The signature and https checks come before the version comparison, so a broken entry is
    // reported even when no update would be offered.
    if (release.signature.empty())
        return platform::fail("the release manifest's build for " + std::string(platform) +
                              " has no signature");
    if (!is_https(release.url))
        return platform::fail("the release manifest's build for " + std::string(platform) +
                              " is not on https: \"" + release.url + "\"");
    if (compare(*version, current) <= 0) return std::nullopt;
    release.version = std::move(*version);
    release.notes = text_of(manifest, "notes");
    release.pub_date = text_of(manifest, "pub_date");
    release.raw = manifest;
    return std::optional(std::move(release));
}

}  // namespace atrium::update
