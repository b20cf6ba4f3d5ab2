// SipHash against its published vectors, and the generated perfect-hash index.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app_config/AssetTable.h"

namespace fixture_assets {
// The fixture table of a small front-end, checked alongside the embedded table below.
app_config::AssetTable table();
}

namespace {

// Template arguments hide their commas from the test macros.
std::uint64_t sip24(std::uint64_t k0, std::uint64_t k1, std::string_view m) {
    return app_config::siphash64<2, 4>(k0, k1, m);
}
std::uint64_t sip13(std::uint64_t k0, std::uint64_t k1, std::string_view m) {
    return app_config::siphash64<1, 3>(k0, k1, m);
}
app_config::SipHash128 sip24_128(std::uint64_t k0, std::uint64_t k1, std::string_view m) {
    return app_config::siphash128<2, 4>(k0, k1, m);
}
app_config::SipHash128 sip13_128(std::uint64_t k0, std::uint64_t k1, std::string_view m) {
    return app_config::siphash128<1, 3>(k0, k1, m);
}

// Packed little-endian, so key byte 00 is the low byte of kK0 and key byte 08 the low byte of kK1.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00 01 .. 0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Message i of the reference vectors: the bytes 00 01 .. i-1.
std::string message(std::size_t length) {
    std::string m;
    // message(0) is empty and message(3) is 00 01 02, matching how the reference vectors number
    // their inputs.
    for (std::size_t i = 0; i < length; ++i) m.push_back(static_cast<char>(i));
    return m;
}

// Lays out h1 and then h2, each low byte first, so a 128-bit result compares directly with a
// 16-byte vector list.
std::array<std::uint8_t, 16> bytes_of(app_config::SipHash128 h) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[std::size_t(i)] = static_cast<std::uint8_t>(h.h1 >> (8 * i));
        out[std::size_t(i) + 8] = static_cast<std::uint8_t>(h.h2 >> (8 * i));
    }
    return out;
}

TEST(SipHash, TwoFourMatchesTheReferenceVectors) {
    const std::pair<std::size_t, std::uint64_t> sip64[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
        {63, 0x958a324ceb064572ULL},
    };
    // The lengths sit on both sides of the 8-byte word boundary (7, 8, 15, 16) plus a long 63-byte
    // input, so both full words and the padded tail are checked.
    for (auto [length, want] : sip64) EXPECT_EQ(sip24(kK0, kK1, message(length)), want) << length;

    using Bytes = std::array<std::uint8_t, 16>;
    const std::pair<std::size_t, Bytes> sip128[] = {
        {0,
         {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
          0x93}},
        {1,
         {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
          0x45}},
        {2,
         {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff,
          0xe4}},
        {3,
         {0x9c, 0x70, 0xb6, 0x0c, 0x52, 0x67, 0xa9, 0x4e, 0x5f, 0x33, 0xb6, 0xb0, 0x29, 0x85, 0xed,
          0x51}},
        {15,
         {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3,
          0xd9}},
    };
    for (const auto& [length, want] : sip128)
        EXPECT_EQ(bytes_of(sip24_128(kK0, kK1, message(length))), want) << length;
}

TEST(SipHash, OneThreeMatchesThePublishedVectors) {
    const std::array<std::uint8_t, 16> empty128 = {231, 126, 188, 178, 39,  136, 165, 190,
                                                   253, 98,  219, 106, 221, 48,  48,  1};
    EXPECT_EQ(bytes_of(sip13_128(kK0, kK1, "")), empty128);
    // The zero key checks the 1-3 variant apart from the kK0/kK1 pair used for the 128-bit vector
    // above.
    EXPECT_EQ(sip13(0, 0, ""), 0xd1fba762150c532cULL);
    EXPECT_EQ(sip13(0, 0, message(1)), 0x68a914128e01e473ULL);
    EXPECT_EQ(sip13(0, 0, message(8)), 0xead411e67ebe2eeaULL);
    EXPECT_EQ(sip13(0, 0, message(15)), 0xf30eb725bb91c9eaULL);
}

// Each entry must be found at its own address, not just as an equal key, and every key must start
// with a slash and not end with one.
void expect_every_path_at_its_own_slot(const app_config::AssetTable& table) {
    const auto& map = table.assets;
    ASSERT_FALSE(map.entries.empty());
    // One displacement per group of up to five entries, rounded up: 14 entries give (14 + 4) / 5 =
    // 3.
    EXPECT_EQ(map.displacements.size(), (map.entries.size() + 4) / 5);
    for (const auto& entry : map.entries) {
        EXPECT_EQ(map.find(entry.key), &entry) << entry.key;
        EXPECT_TRUE(entry.key.starts_with('/')) << entry.key;
        EXPECT_FALSE(entry.key.ends_with('/')) << entry.key;
    }
}

// The same checks run over the fixture table and the embedded table.
TEST(PerfectHashMap, EveryGeneratedPathIsFoundAtItsOwnSlot) {
    expect_every_path_at_its_own_slot(fixture_assets::table());
    expect_every_path_at_its_own_slot(app_config::embedded_asset_table());
}

TEST(PerfectHashMap, AnswersNoneForOtherKeysAndAnEmptyMapWithoutHashing) {
    const auto table = fixture_assets::table();
    // The empty key, the root, changed letter case, a shorter extension, a trailing slash and a
    // missing leading slash all miss, so lookups compare keys exactly, with no normalising.
    for (std::string_view other :
         {"", "/", "/INDEX.HTML", "/index.htm", "/index.html/", "index.html"})
        EXPECT_EQ(table.assets.find(other), nullptr) << other;
    // No displacement pairs: none, whatever the key (and no hash is needed to say so).
    EXPECT_TRUE(table.page_script_hashes.displacements.empty());
    // This map shares the asset map's hash key yet has no entries, so get answers nullptr even for
    // a path the asset map holds.
    EXPECT_EQ(table.page_script_hashes.key, table.assets.key);
    EXPECT_EQ(table.page_script_hashes.get("/index.html"), nullptr);
}

}  // namespace
