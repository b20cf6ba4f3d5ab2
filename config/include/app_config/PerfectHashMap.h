// A read-only map from text keys to values whose index is made when the client is built: each
// key is hashed with SipHash-1-3 (128-bit output, keyed 0 and `key`), the hash picks a bucket,
// and the bucket's displacement pair places the key at a slot of its own. A lookup costs one
// hash, two divisions and one comparison. All data is constant; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace app_config {

struct SipHash128 {
    std::uint64_t h1 = 0, h2 = 0;  // the first and the second output word
    friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

namespace sip_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct State {
    std::uint64_t v0, v1, v2, v3;
    constexpr void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t(p[i]) << (8 * i);
    return out;
}

// Absorbs `bytes` and the length word; `wide` selects the 128-bit initialisation.
template <int C>
State absorb(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, bool wide) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    if (wide) s.v1 ^= 0xee;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = load_le(p + i, 8);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    std::uint64_t last =
        (std::uint64_t(bytes.size()) << 56) | load_le(p + whole, bytes.size() - whole);
    s.v3 ^= last;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= last;
    return s;
}

}  // namespace sip_detail

// SipHash-c-d of `bytes` with the key (k0, k1), 64-bit output.
template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    auto s = sip_detail::absorb<C>(k0, k1, bytes, false);
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// SipHash-c-d of `bytes` with the key (k0, k1), 128-bit output.
template <int C, int D>
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    auto s = sip_detail::absorb<C>(k0, k1, bytes, true);
    s.v2 ^= 0xee;
    for (int r = 0; r < D; ++r) s.round();
    SipHash128 out;
    out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

// The three numbers the index takes from a key's hash.
struct KeyHashes {
    std::uint32_t g;   // chooses the bucket: the upper half of the first word
    std::uint32_t f1;  // the lower half of the first word
    std::uint32_t f2;  // the lower half of the second word
};

inline KeyHashes key_hashes(std::uint64_t key, std::string_view text) {
    auto h = siphash128<1, 3>(0, key, text);
    return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
            static_cast<std::uint32_t>(h.h2)};
}

struct Displacement {
    std::uint32_t d1 = 0, d2 = 0;
};

// The slot of a key in a table of `entries` slots, with its bucket's pair; arithmetic is
// modulo 2^32 before the final reduction.
constexpr std::uint32_t displaced_slot(const KeyHashes& h, Displacement d, std::uint32_t entries) {
    return static_cast<std::uint32_t>(d.d2 + h.f1 * d.d1 + h.f2) % entries;
}

template <typename V>
struct MapEntry {
    std::string_view key;
    V value;
};

template <typename V>
struct PerfectHashMap {
    std::uint64_t key = 0;
    std::span<const Displacement> displacements;
    std::span<const MapEntry<V>> entries;  // in slot order

    // The entry stored under exactly `text` (same length, same bytes), or null. A map
    // without displacement pairs answers null without hashing.
    [[nodiscard]] const MapEntry<V>* find(std::string_view text) const {
        if (displacements.empty() || entries.empty()) return nullptr;
        const auto h = key_hashes(key, text);
        const auto bucket = h.g % static_cast<std::uint32_t>(displacements.size());
        const auto slot =
            displaced_slot(h, displacements[bucket], static_cast<std::uint32_t>(entries.size()));
        const auto& entry = entries[slot];
        return entry.key == text ? &entry : nullptr;
    }
    [[nodiscard]] const V* get(std::string_view text) const {
        const auto* entry = find(text);
        return entry ? &entry->value : nullptr;
    }
};

}  // namespace app_config
