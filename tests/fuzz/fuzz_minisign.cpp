// Fuzzes the updater's minisign readers: the configured public key and an update's signature
// (checked against a fixed key over a fixed text). Input: the key's or the signature's text,
// as configured (the file's text or its Base64).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "atrium/UpdateRelease.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)atrium::update::parse_public_key(text);

    static const atrium::update::PublicKey key{{0x31, 0x91, 0x32, 0x7B, 0x74, 0x7D, 0x28, 0x06},
                                               {}};
    static const std::string_view signed_text = "the client folder archive";
    auto check = atrium::update::SignatureCheck::start(text, key);
    if (!check) return 0;
    check->update(
        std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()));
    // No signature over this text by the all-zero key can be valid.
    if (check->finish()) std::abort();
    return 0;
}
