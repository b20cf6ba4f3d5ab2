// The executable's icon group and the default window icon taken from it.
#include <gtest/gtest.h>

#include "app_config/AssetTable.h"
#include "app_config/Context.h"
#include "atrium/Icon.h"
#include "atrium/Log.h"
#include "platform/fake/FakeDesktop.h"

namespace {

// Restores 32 on scope exit, so each loop case and each later test starts from 32.
struct IconSizeGuard {
    explicit IconSizeGuard(int size) { platform::fake::set_system_icon_size(size); }
    ~IconSizeGuard() { platform::fake::set_system_icon_size(32); }
};

// Reads a big-endian field; each byte is cast to uint8 first so a negative char does not
// sign-extend into the higher bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}

TEST(IconGroup, HoldsSixSquareRgbaPngsInTheResourceOrder) {
    auto group = app_config::application_icon_group();
    std::vector<std::uint32_t> sizes;
    for (const auto& image : group) {
        sizes.push_back(image.size);
        // 33 bytes cover the 8-byte signature and the whole IHDR chunk (8 header, 13 data, 4 CRC),
        // so the reads at offsets 16 to 25 stay in range.
        ASSERT_GT(image.png.size(), 33u);
        EXPECT_EQ(image.png.substr(0, 8), std::string_view("\x89PNG\r\n\x1A\n", 8));
        EXPECT_EQ(be32(image.png, 16), image.size);  // IHDR width
        EXPECT_EQ(be32(image.png, 20), image.size);  // IHDR height
        EXPECT_EQ(image.png[24], 8);                 // bits per sample
        EXPECT_EQ(image.png[25], 6);                 // colour type: RGBA
    }
    // Order counts: the group must keep the resource's order, not sorted order.
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{32, 16, 24, 48, 64, 256}));
}

// Metrics below one fall back to 32. Any other metric becomes the edge even when the group holds
// no image of that size, as with 40 and 300.
TEST(DefaultWindowIcon, TakesTheSystemIconSizeAnd32BelowOne) {
    const std::pair<int, std::uint32_t> cases[] = {{0, 32},  {-3, 32}, {32, 32},  {16, 16},
                                                   {48, 48}, {40, 40}, {300, 300}};
    for (auto [metric, edge] : cases) {
        IconSizeGuard guard(metric);
        auto icon = atrium::load_default_window_icon(app_config::application_icon_group());
        ASSERT_TRUE(icon) << metric;
        EXPECT_EQ(icon->width, edge) << metric;
        EXPECT_EQ(icon->height, edge) << metric;
        ASSERT_EQ(icon->rgba.size(), std::size_t(edge) * edge * 4);
        // Transparent corners, an opaque middle.
        EXPECT_EQ(icon->rgba[3], 0) << metric;
        // Index of the centre pixel's alpha: for edge 32, (32*32/2 + 16)*4 + 3 = 2115, the pixel
        // at row 16, column 16.
        EXPECT_EQ(icon->rgba[(std::size_t(edge) * edge / 2 + edge / 2) * 4 + 3], 255) << metric;
    }
}

TEST(DefaultWindowIcon, AFailureIsAWarnRecordAndNoIcon) {
    // A valid signature followed by bytes that cannot be decoded, so the failure comes from
    // decoding and not from a missing image.
    const atrium::IconImage broken[] = {{32, "\x89PNG\r\n\x1A\nnot really"}};
    const std::pair<std::span<const atrium::IconImage>, std::string> cases[] = {
        {{}, "the icon group holds no image"}, {broken, "PNG image: "}};
    for (const auto& [group, error] : cases) {
        // A fresh capture for each case, so exactly one Warn record is expected each time.
        atrium::log::ScopedCapture capture;
        EXPECT_FALSE(atrium::load_default_window_icon(group));
        auto records = capture.sink().records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, atrium::log::Level::Warn);
        EXPECT_TRUE(records[0].text.starts_with(
            "failed to load the default window icon from the application icon resource: " + error))
            << records[0].text;
    }
}

TEST(GeneratedContext, CarriesTheDefaultWindowIconAndTheElevenGlobalScripts) {
    auto context = app_config::generated_context(app_config::embedded_asset_table());
    ASSERT_TRUE(context) << context.error().text;
    ASSERT_TRUE(context->default_window_icon);
    EXPECT_EQ(context->default_window_icon->width, 32u);
    ASSERT_TRUE(context->assets);
    EXPECT_TRUE(context->assets->fetch("/index.html"));

    const auto& scripts = context->global_api_scripts;
    ASSERT_EQ(scripts.size(), 11u);
    const char* properties[] = {"deepLink", "dialog",  "globalShortcut", "log",     "notification",
                                "opener",   "process", "shell",          "updater", "windowState"};
    // scripts[0] is not checked; scripts 1 to 10 must each contain their quoted property name, in
    // this order.
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_NE(scripts[i + 1].find(std::string("\"") + properties[i] + "\""), std::string::npos)
            << properties[i];
}

}  // namespace
