/*
 * Tests PNG decoding and the image plugin commands that turn RGBA data, PNG bytes or a PNG file
 * into an image held under a resource id. decode_png converts the colour types tested to RGBA and
 * refuses other formats, oversized headers and corrupt data. The commands go through
 * CoreCommandHarness: a making command answers a resource id, and size and rgba take that id back
 * as rid. Closing the id through the resources plugin leaves it unknown to the image commands.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "atrium/Image.h"
#include "support/CoreCommandHarness.h"

namespace {

using atrium::Json;
using Bytes = std::vector<std::uint8_t>;

// 2x1 RGBA: opaque red, half-transparent green.
const Bytes kRgbaPng = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                        0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
                        0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
                        0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
                        0x1f, 0x08, 0x1b, 0x00, 0x10, 0x79, 0x03, 0x7e, 0x7d, 0x63, 0xce, 0xd7,
                        0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// 1x1 RGB without alpha: (1, 2, 3).
const Bytes kRgbPng = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                       0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                       0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
                       0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x64, 0x62, 0x06,
                       0x00, 0x00, 0x0e, 0x00, 0x07, 0xd7, 0x6f, 0xe4, 0x78, 0x00, 0x00, 0x00,
                       0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// A header that claims 20000x1 pixels.
const Bytes kWidePng = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                        0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x4e, 0x20, 0x00, 0x00, 0x00, 0x01,
                        0x08, 0x06, 0x00, 0x00, 0x00, 0x3b, 0xb4, 0x9e, 0x8e, 0x00, 0x00, 0x00,
                        0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(PngDecoding, AnyColourTypeBecomesRgbaAndBadInputIsNamed) {
    auto rgba = atrium::decode_png(kRgbaPng);
    ASSERT_TRUE(rgba) << rgba.error().text;
    EXPECT_EQ(rgba->width, 2u);
    EXPECT_EQ(rgba->height, 1u);
    // Pixels come out row by row at four bytes each, so a 2x1 image gives 8 bytes.
    EXPECT_EQ(rgba->rgba, (Bytes{255, 0, 0, 255, 0, 255, 0, 128}));
    auto rgb = atrium::decode_png(kRgbPng);
    ASSERT_TRUE(rgb);
    // A PNG without alpha gets an alpha of 255 added to each pixel.
    EXPECT_EQ(rgb->rgba, (Bytes{1, 2, 3, 255}));

    EXPECT_EQ(atrium::decode_png(Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}).error().text,
              "unsupported image format: expected PNG");
    // The size limit is checked against the dimensions the header gives.
    EXPECT_EQ(atrium::decode_png(kWidePng).error().text, "image too large (20000x1)");
    auto corrupt = kRgbaPng;
    corrupt[46] ^= 0xFF;  // inside the compressed pixels
    auto broken = atrium::decode_png(corrupt);
    ASSERT_FALSE(broken);
    // Only the prefix is fixed; the rest of the message comes from the decoder.
    EXPECT_TRUE(broken.error().text.starts_with("invalid PNG: ")) << broken.error().text;
    // A file cut short after 40 bytes is refused. Only the failure is checked, not the message.
    EXPECT_FALSE(atrium::decode_png(Bytes(kRgbaPng.begin(), kRgbaPng.begin() + 40)));
}

class ImageCommands : public ::testing::Test {
  protected:
    // Prefixes the plugin name, so tests pass the bare command.
    testing_support::Answer call(std::string_view command, atrium::InvokeBody body) {
        return harness_.call("plugin:image|" + std::string(command), std::move(body));
    }
    testing_support::CoreCommandHarness harness_;
};

TEST_F(ImageCommands, ImagesAreMadeReadAndClosedByResourceId) {
    // new takes width, height and exactly width*height*4 bytes, so 1x2 needs 8. The answer's value
    // is the resource id.
    auto made = call("new", Json{{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 1}, {"height", 2}});
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_EQ(call("size", Json{{"rid", made.value}}).value, (Json{{"width", 1}, {"height", 2}}));
    EXPECT_EQ(call("rgba", Json{{"rid", made.value}}).value, Json::array({1, 2, 3, 4, 5, 6, 7, 8}));

    auto from_json_bytes = call("from_bytes", Json{{"bytes", kRgbaPng}});
    ASSERT_TRUE(from_json_bytes.ok) << from_json_bytes.value;
    EXPECT_EQ(call("rgba", Json{{"rid", from_json_bytes.value}}).value,
              Json::array({255, 0, 0, 255, 0, 255, 0, 128}));
    // from_bytes accepts either an object holding a bytes array or the raw PNG as the whole body.
    auto from_raw_body = call("from_bytes", kRgbPng);
    ASSERT_TRUE(from_raw_body.ok) << from_raw_body.value;
    EXPECT_EQ(call("size", Json{{"rid", from_raw_body.value}}).value,
              (Json{{"width", 1}, {"height", 1}}));

    // mkstemp replaces the X's with a unique suffix and creates the file. The file is unlinked
    // right after the read, before any ASSERT can end the test and leave it behind.
    char path[] = "/tmp/tavrix-image-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kRgbPng.data(), kRgbPng.size()), static_cast<ssize_t>(kRgbPng.size()));
    close(fd);
    auto from_file = call("from_path", Json{{"path", path}});
    unlink(path);
    ASSERT_TRUE(from_file.ok) << from_file.value;
    EXPECT_EQ(call("rgba", Json{{"rid", from_file.value}}).value, Json::array({1, 2, 3, 255}));

    // Closing goes through the resources plugin, not the image plugin. Afterwards size no longer
    // knows the id.
    ASSERT_TRUE(harness_.call("plugin:resources|close", Json{{"rid", made.value}}).ok);
    auto gone = call("size", Json{{"rid", made.value}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "resource id " + made.value.dump() + " is not an image");
}

TEST_F(ImageCommands, BadImagesAreRefused) {
    // Each case pairs a command and its body with the exact error text. new refuses 3 bytes where
    // 1x1 needs 4, a value over 255 and a negative width. With empty data, 20000x20000 reports the
    // size limit rather than the length. from_path gives one message for a missing path, a
    // directory and a non-PNG file. Ids that are not images are named in the error, including one
    // too large for 32 bits.
    const std::pair<std::pair<const char*, Json>, const char*> cases[] = {
        {{"new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}},
         "3 bytes of RGBA data do not make a 1x1 image"},
        {{"new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}}},
         "invalid args `rgba` for command `new`: expected a list of bytes"},
        {{"new", {{"rgba", Json::array()}, {"width", 20000}, {"height", 20000}}},
         "image too large (20000x20000)"},
        {{"new", {{"rgba", Json::array()}, {"width", -1}, {"height", 1}}},
         "invalid args `width` for command `new`: expected a non-negative integer"},
        {{"from_bytes", {{"bytes", kWidePng}}}, "image too large (20000x1)"},
        {{"from_bytes", {{"bytes", {1, 2, 3}}}}, "unsupported image format: expected PNG"},
        {{"from_path", {{"path", "/nonexistent/x.png"}}},
         "cannot read an image from /nonexistent/x.png"},
        {{"from_path", {{"path", "/tmp"}}}, "cannot read an image from /tmp"},
        {{"from_path", {{"path", "/etc/passwd"}}}, "cannot read an image from /etc/passwd"},
        {{"rgba", {{"rid", 4000000000u}}}, "resource id 4000000000 is not an image"},
        {{"size", {{"rid", 99999999999ull}}}, "resource id 99999999999 is not an image"},
    };
    for (const auto& [request, error] : cases) {
        SCOPED_TRACE(request.first);
        auto answer = call(request.first, request.second);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, error);
    }
}

}  // namespace
