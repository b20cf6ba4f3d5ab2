// Reading and writing capture target selections: every reader text of the error table, the
// array forms, and write-then-read round trips.
#include <gtest/gtest.h>

#include "atrium/JsonRead.h"
#include "local_recording/CaptureTargetJson.h"

namespace {

using app_lib::local_recording::CaptureTargetSelection;
using app_lib::local_recording::MonitorSelection;
using app_lib::local_recording::read_capture_target_selection;
using app_lib::local_recording::WindowSelection;
using atrium::Json;

// One row of the reader table: the JSON text to parse, and either the selection it must give or
// the exact error text.
struct ReadCase {
    std::string json;
    std::variant<CaptureTargetSelection, std::string> expected;  // the selection, or the error text
};

// The table accepts two forms. One is an object tagged by "kind" in any member order, where
// members belonging to the other kind are ignored. The other is an array whose first element is
// the kind and whose remaining elements are its fields in order. pid must fit an unsigned 32-bit
// integer, and index reaches 18446744073709551615. Floats are refused even when whole, so 3e0 is
// reported as 3.0.
class ReadSelection : public ::testing::TestWithParam<ReadCase> {};

// Texts that are not objects or arrays give "invalid type", and {} or [] lack kind. A kind other
// than lowercase window or monitor is unknown. Absent fields are named pid before title.
// Out-of-range or negative integers are "invalid value", while wrong types are "invalid type". A
// short or long array reports how many elements followed the tag, worded differently for too few
// and too many.
TEST_P(ReadSelection, GivesTheSelectionOrTheReaderText) {
    const auto& c = GetParam();
    auto got = read_capture_target_selection(Json::parse(c.json));
    if (auto* text = std::get_if<std::string>(&c.expected)) {
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error().text, *text) << c.json;
    } else {
        ASSERT_TRUE(got) << c.json << ": " << got.error().text;
        EXPECT_EQ(*got, std::get<CaptureTargetSelection>(c.expected)) << c.json;
    }
}

// clang-format off: one case per line
INSTANTIATE_TEST_SUITE_P(
    Table, ReadSelection,
    ::testing::Values(
        ReadCase{R"({"kind":"monitor","index":0})", MonitorSelection{0}},
        ReadCase{R"({"index":18446744073709551615,"kind":"monitor"})",
                 MonitorSelection{18446744073709551615ull}},
        ReadCase{R"({"kind":"window","pid":0,"title":""})", WindowSelection{0, ""}},
        ReadCase{R"({"kind":"monitor","index":2,"pid":7,"title":"x"})", MonitorSelection{2}},
        ReadCase{R"({"kind":"window","pid":4294967295,"title":"Ed","index":3})",
                 WindowSelection{4294967295u, "Ed"}},
        ReadCase{R"(["monitor",1])", MonitorSelection{1}},
        ReadCase{R"(["window",12,"Editor"])", WindowSelection{12, "Editor"}},
        ReadCase{R"("monitor")",
                 "invalid type: string \"monitor\", expected internally tagged enum "
                 "CaptureTargetSelection"},
        ReadCase{
            R"(3)",
            "invalid type: integer `3`, expected internally tagged enum CaptureTargetSelection"},
        ReadCase{
            R"(true)",
            "invalid type: boolean `true`, expected internally tagged enum CaptureTargetSelection"},
        ReadCase{R"({})", "missing field `kind`"}, ReadCase{R"([])", "missing field `kind`"},
        ReadCase{R"({"kind":1,"index":0})",
                 "invalid type: integer `1`, expected variant identifier"},
        ReadCase{R"([null,1])", "invalid type: null, expected variant identifier"},
        ReadCase{R"({"kind":"Window","pid":1,"title":"a"})",
                 "unknown variant `Window`, expected `window` or `monitor`"},
        ReadCase{R"({"kind":"window","title":"a"})", "missing field `pid`"},
        ReadCase{R"({"kind":"window"})", "missing field `pid`"},
        ReadCase{R"({"kind":"window","pid":1})", "missing field `title`"},
        ReadCase{R"({"kind":"monitor","pid":1})", "missing field `index`"},
        ReadCase{R"({"kind":"window","pid":1.0,"title":"a"})",
                 "invalid type: floating point `1.0`, expected u32"},
        ReadCase{R"({"kind":"window","pid":3e0,"title":"a"})",
                 "invalid type: floating point `3.0`, expected u32"},
        ReadCase{R"({"kind":"window","pid":4294967296,"title":"a"})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{R"({"kind":"window","pid":-1,"title":"a"})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{R"({"kind":"window","pid":"1","title":"a"})",
                 "invalid type: string \"1\", expected u32"},
        ReadCase{R"({"kind":"monitor","index":-2})", "invalid value: integer `-2`, expected usize"},
        ReadCase{R"({"kind":"monitor","index":[1]})", "invalid type: sequence, expected usize"},
        ReadCase{R"({"kind":"window","pid":5,"title":null})",
                 "invalid type: null, expected a string"},
        ReadCase{R"({"kind":"window","pid":5,"title":{}})", "invalid type: map, expected a string"},
        ReadCase{R"(["window"])",
                 "invalid length 0, expected struct variant CaptureTargetSelection::Window with 2 "
                 "elements"},
        ReadCase{R"(["window",5])",
                 "invalid length 1, expected struct variant CaptureTargetSelection::Window with 2 "
                 "elements"},
        ReadCase{R"(["monitor"])",
                 "invalid length 0, expected struct variant CaptureTargetSelection::Monitor with 1 "
                 "element"},
        ReadCase{R"(["window",5,"a",1,2])", "invalid length 4, expected 2 elements in sequence"},
        ReadCase{R"(["monitor",5,6])", "invalid length 2, expected 1 element in sequence"},
        ReadCase{R"(["window","5","a"])", "invalid type: string \"5\", expected u32"}));
// clang-format on

TEST(WriteSelection, IsCompactWithMembersInOrder) {
    // The writer appends to the string it is given with no spaces. It puts kind first, then pid
    // and title, or index.
    std::string out;
    app_lib::local_recording::write_capture_target_selection_json(out,
                                                                  WindowSelection{12, "Editor"});
    EXPECT_EQ(out, R"({"kind":"window","pid":12,"title":"Editor"})");
    out.clear();
    app_lib::local_recording::write_capture_target_selection_json(
        out, MonitorSelection{18446744073709551615ull});
    // The largest 64-bit index is written as an exact integer, not as a float.
    EXPECT_EQ(out, R"({"kind":"monitor","index":18446744073709551615})");
    // Starting from "[" shows that the target writer appends one object after existing text and
    // adds no closing bracket; the caller must write it.
    out = "[";
    app_lib::local_recording::write_capture_target_json(
        out, {MonitorSelection{1}, "M", "data:image/png;base64,"});
    EXPECT_EQ(
        out,
        R"([{"selection":{"kind":"monitor","index":1},"title":"M","thumbnailDataUrl":"data:image/png;base64,"})");
}

TEST(WriteSelection, EscapesTitlesAndReadsBackEqual) {
    // The title mixes a quote, a backslash, newline, tab, a 0x01 control byte and non-ASCII text.
    const std::string tricky = "a\"b\\c\nd\te\x01 Редактор — 漢字 🎨";
    std::string out;
    app_lib::local_recording::write_capture_target_selection_json(out, WindowSelection{7, tricky});
    EXPECT_EQ(out,
              "{\"kind\":\"window\",\"pid\":7,\"title\":\"a\\\"b\\\\c\\nd\\te\\u0001 Редактор — "
              "漢字 🎨\"}");
    // Writing then reading must give back an equal selection, including an empty title and a zero
    // pid or index.
    for (CaptureTargetSelection s : {CaptureTargetSelection{WindowSelection{7, tricky}},
                                     CaptureTargetSelection{WindowSelection{0, ""}},
                                     CaptureTargetSelection{MonitorSelection{0}}}) {
        std::string text;
        app_lib::local_recording::write_capture_target_selection_json(text, s);
        auto back = read_capture_target_selection(Json::parse(text));
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, s) << text;
    }
}

TEST(WriteSelection, ReplacesInvalidUtf8SoTheTextStaysJson) {
    std::string out;
    app_lib::local_recording::write_capture_target_selection_json(out,
                                                                  WindowSelection{1, "a\xFF\bz"});
    // The invalid 0xFF byte becomes U+FFFD, encoded as EF BF BD, while the backspace still gets
    // its short escape \b.
    EXPECT_EQ(out, "{\"kind\":\"window\",\"pid\":1,\"title\":\"a\xEF\xBF\xBD\\bz\"}");
}

TEST(JsonRead, DescribesWhatItFound) {
    namespace jr = atrium::json_read;
    // Integers print as written. Whole floats print with .0, while 1e300 and -2.5e-7 keep their
    // exponent form. A value past the 64-bit range was parsed as a float, so it prints with .0.
    // Strings are re-escaped inside quotes, and containers give only their kind.
    EXPECT_EQ(jr::describe(Json::parse("-5")), "integer `-5`");
    EXPECT_EQ(jr::describe(Json::parse("18446744073709551615")), "integer `18446744073709551615`");
    EXPECT_EQ(jr::describe(Json::parse("3.0")), "floating point `3.0`");
    EXPECT_EQ(jr::describe(Json::parse("1e300")), "floating point `1e300`");
    EXPECT_EQ(jr::describe(Json::parse("-2.5e-7")), "floating point `-2.5e-7`");
    EXPECT_EQ(jr::describe(Json::parse("18446744073709551616")),
              "floating point `18446744073709551616.0`");
    EXPECT_EQ(jr::describe(Json::parse(R"("q\"\\\n")")), R"(string "q\"\\\n")");
    EXPECT_EQ(jr::describe(Json::parse("false")), "boolean `false`");
    EXPECT_EQ(jr::describe(Json::parse("null")), "null");
    EXPECT_EQ(jr::describe(Json::parse("[]")), "sequence");
    EXPECT_EQ(jr::describe(Json::parse("{}")), "map");
}

TEST(JsonRead, IntegersKeepTheirRanges) {
    namespace jr = atrium::json_read;
    // The bounds are inclusive: INT32_MIN reads, and one below it fails.
    EXPECT_EQ(*jr::read_i32(Json::parse("-2147483648")), INT32_MIN);
    EXPECT_FALSE(jr::read_i32(Json::parse("-2147483649")));
    EXPECT_EQ(*jr::read_u32(Json::parse("4294967295")), UINT32_MAX);
    EXPECT_EQ(*jr::read_u64(Json::parse("18446744073709551615")), UINT64_MAX);
    // 2^64 was parsed as a float, so the error concerns its type rather than its range.
    EXPECT_EQ(jr::read_u64(Json::parse("18446744073709551616")).error().text,
              "invalid type: floating point `18446744073709551616.0`, expected u64");
    // An integer reads as f64 without complaint.
    EXPECT_EQ(*jr::read_f64(Json::parse("-3")), -3.0);
    // A negative integer against an unsigned target is an invalid value, not an invalid type.
    EXPECT_EQ(jr::read_u8(Json(-1)).error().text, "invalid value: integer `-1`, expected u8");
}

}  // namespace
