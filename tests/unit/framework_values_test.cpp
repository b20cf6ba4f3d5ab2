/*
 * Checks the framework's small value helpers: log notation for durations and handles, the log
 * facade with and without a capture sink, SemVer parsing, the JSON reader's depth limit, and URL
 * parsing. Each test is table-driven and calls one helper per row. ScopedCapture installs a sink
 * only for its own scope, and the log test relies on that.
 */
#include <gtest/gtest.h>

#include "atrium/JsonRead.h"
#include "atrium/Log.h"
#include "atrium/Url.h"

namespace {

using namespace std::chrono_literals;

TEST(LogNotation, Durations) {
    struct Case {
        std::chrono::nanoseconds value;
        const char* text;
    };
    // The largest unit that keeps the value at 1 or more is used, with as many decimals as needed
    // and no trailing zeros. So 1250 µs becomes "1.25ms", and 1000000001 ns keeps all nine
    // decimals.
    const Case cases[] = {
        {1500ms, "1.5s"},    {12s, "12s"}, {250ms, "250ms"}, {1250us, "1.25ms"},
        {812us, "812µs"},    {0ns, "0ns"}, {999ns, "999ns"}, {1000000001ns, "1.000000001s"},
        {1001ns, "1.001µs"},
    };
    for (const auto& c : cases) EXPECT_EQ(atrium::log::format_duration(c.value), c.text);
}

TEST(LogNotation, HandlesAreLowerCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(atrium::log::format_handle(0x1A2B), "0x1a2b");
    EXPECT_EQ(atrium::log::format_handle(0), "0x0");
}

TEST(LogFacade, NothingIsWrittenWithoutASinkAndCaptureSeesSourceLine) {
    // No sink is installed yet, so this record is dropped, and the capture below sees only "kept".
    atrium::log::info("app_lib", "dropped");
    atrium::log::ScopedCapture capture;
    atrium::log::warn("app_lib", "kept");
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "kept");
    EXPECT_EQ(records[0].target, "app_lib");
    EXPECT_EQ(records[0].level, atrium::log::Level::Warn);
    // The record carries its call site: this file's name and a positive line.
    EXPECT_NE(records[0].file.find("framework_values_test.cpp"), std::string::npos);
    EXPECT_GT(records[0].line, 0u);
}

TEST(SemVer, ParsesVersionsAndRejectsMalformedOnes) {
    auto v = atrium::SemVer::parse("0.1.24");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 1u);
    EXPECT_EQ(v->patch, 24u);
    EXPECT_TRUE(v->pre.empty());
    EXPECT_TRUE(v->build.empty());

    auto full = atrium::SemVer::parse("1.2.3-rc.1+build.5");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pre, "rc.1");
    EXPECT_EQ(full->build, "build.5");

    // Rejected: fewer or more than three parts, a leading zero, a part that is not a number, an
    // empty pre-release after '-', and an empty identifier between two dots.
    for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3.4", "1.2.x", "1.2.3-", "1.2.3-a..b"})
        EXPECT_FALSE(atrium::SemVer::parse(bad)) << bad;
}

TEST(JsonText, NestingBeyondSixtyFourLevelsIsRefusedWithoutOverflowingTheStack) {
    const auto arrays = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    const auto objects = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
        return text + "1" + std::string(levels, '}');
    };
    constexpr const char* kTooDeep = "nested deeper than 64 levels";
    struct Case {
        std::string text;
        const char* error;  // none when the text is read
    };
    // Depth counts arrays and objects alike. The mixed case is the outer list, the object and 62
    // lists, 64 in all, while 63 lists make 65. In ["\\", the backslash is escaped and the string
    // closes, so the 64 lists after it sit inside the outer list at depth 65. In ["\", the quote
    // is escaped, and the hundred brackets stay text.
    const Case cases[] = {
        {arrays(63), nullptr},
        {arrays(64), nullptr},
        {objects(64), nullptr},
        {"[1,{\"b\":" + arrays(62) + "},true]", nullptr},
        {arrays(65), kTooDeep},
        {objects(65), kTooDeep},
        {"[1,{\"b\":" + arrays(63) + "},true]", kTooDeep},
        {arrays(200'000), kTooDeep},
        {std::string(200'000, '['), "not JSON"},  // broken as well as deep
        // Brackets inside strings are text, whatever escapes come before them.
        {R"([")" + std::string(100, '[') + R"("])", nullptr},
        {R"(["\")" + std::string(100, '[') + R"("])", nullptr},
        {R"(["\\",)" + arrays(64) + "]", kTooDeep},
        {R"({"a":)" + arrays(64) + "}", kTooDeep},
        {"]" + arrays(65), "not JSON"},
        {"[1,", "not JSON"},
        {"", "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto json = atrium::json_read::parse(c.text);
        if (c.error) {
            ASSERT_FALSE(json);
            EXPECT_EQ(json.error().text, c.error);
        } else {
            ASSERT_TRUE(json) << json.error().text;
            // Reading and dumping again gives the very text, so these space-free inputs also show
            // that nothing is reordered or reformatted.
            EXPECT_EQ(json->dump(), c.text);
        }
    }
}

TEST(Url, ParsesAbsoluteUrls) {
    auto url = atrium::Url::parse("http://localhost:5173/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->port, 5173);
    EXPECT_EQ(url->path, "/");
    // Scheme and host are lowercased in the origin and in to_string, and port 443 is left out of
    // an https origin.
    EXPECT_EQ(url->origin(), "http://localhost:5173");
    EXPECT_EQ(url->join_path("index.html").to_string(), "http://localhost:5173/index.html");

    auto app = atrium::Url::parse("ATRIUM://LocalHost/a/b?x=1#top");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->origin(), "atrium://localhost");
    EXPECT_EQ(app->to_string(), "atrium://localhost/a/b?x=1#top");
    EXPECT_EQ(atrium::Url::parse("https://example.com:443/")->origin(), "https://example.com");
}

TEST(Url, RejectsMalformedUrls) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"index.html", "relative URL without a base"},
        {"http://:80/", "empty host"},
        {"http://localhost:99999/", "invalid port number"},
        {"http://localhost:8a/", "invalid port number"},
    };
    for (const auto& c : cases) {
        auto url = atrium::Url::parse(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_EQ(url.error().text, c.error);
    }
}

}  // namespace
