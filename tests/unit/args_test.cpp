// The one argument reader in its two wordings: what each counts as absent, how it answers a
// raw-bytes body and a bad channel, and how nested keys are named.
#include <gtest/gtest.h>

#include <optional>

#include "atrium/App.h"
#include "atrium/Args.h"

namespace {

using atrium::Args;
using atrium::ArgTexts;
using atrium::Json;

// Fixture that builds one app per test, so every Args under test is handed a real app handle.
class ArgsWordings : public ::testing::Test {
  protected:
    // The context sets only the identifier; the built app is moved into app_ so its handle stays
    // valid for every read the test makes.
    ArgsWordings() {
        atrium::AppContext context;
        context.config.identifier = "test.args";
        auto app = atrium::Builder().build(std::move(context));
        EXPECT_TRUE(app);
        app_.emplace(std::move(*app));
    }

    // The error text of `read` on a call "c" with `body`, or "ok".
    template <typename Read>
    std::string text_of(atrium::InvokeBody body, ArgTexts texts, Read read) {
        // The command is named "c", which is why every expected text ends in "for command `c`";
        // the responder ignores what it gets, since only the read's own result is checked.
        atrium::Invoke call{
            "c",    std::move(body), "main", "main", "", atrium::Responder([](bool, Json) {}),
            nullptr};
        // A fresh Args is made for each call, so one test can read the same body under both
        // wordings.
        auto result = read(Args(app_->handle(), call, texts));
        return result ? "ok" : result.error().text;
    }

    // Held in an optional because the App only exists once the builder's result has been unwrapped
    // in the constructor body.
    std::optional<atrium::App> app_;
};

// An explicit null under "k": Brief words it the same as an absent key, while Detailed names the
// null and the string it wanted.
TEST_F(ArgsWordings, NullIsAbsentOnlyInTheBriefWording) {
    auto read = [](const Args& a) { return a.text("k"); };
    EXPECT_EQ(text_of(Json{{"k", nullptr}}, ArgTexts::Brief, read),
              "invalid args `k` for command `c`: missing required key");
    EXPECT_EQ(text_of(Json{{"k", nullptr}}, ArgTexts::Detailed, read),
              "invalid args `k` for command `c`: invalid type: null, expected a string");
}

// The inner u64 read on object "o" names its key `o.n` in both wordings; -1 is a value complaint,
// while an empty inner object is a missing-key complaint whose Detailed text repeats o.n.
TEST_F(ArgsWordings, NestedKeysAreNamedOuterDotInnerInBothWordings) {
    auto read = [](const Args& a) { return a.object("o").u64("n"); };
    Json body{{"o", {{"n", -1}}}};
    EXPECT_EQ(text_of(body, ArgTexts::Brief, read),
              "invalid args `o.n` for command `c`: expected a non-negative integer");
    EXPECT_EQ(text_of(body, ArgTexts::Detailed, read),
              "invalid args `o.n` for command `c`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(text_of(Json{{"o", Json::object()}}, ArgTexts::Detailed, read),
              "invalid args `o.n` for command `c`: command c missing required key o.n");
}

// The body is a byte vector, not JSON: Brief hands it to bytes("b") whatever the key, Detailed
// refuses it, and a non-bytes read under Brief finds the key missing.
TEST_F(ArgsWordings, ARawBytesBodyIsTheBytesArgumentOnlyInTheBriefWording) {
    std::vector<std::uint8_t> raw{1, 2};
    auto bytes = [](const Args& a) { return a.bytes("b"); };
    EXPECT_EQ(text_of(raw, ArgTexts::Brief, bytes), "ok");
    EXPECT_EQ(text_of(raw, ArgTexts::Detailed, bytes),
              "invalid args `b` for command `c`: command c expected a value for key b but the IPC "
              "call used a bytes payload");
    EXPECT_EQ(text_of(raw, ArgTexts::Brief, [](const Args& a) { return a.boolean("k"); }),
              "invalid args `k` for command `c`: missing required key");
}

// 4294967295 is accepted and 4294967296 refused, so the number after the prefix must fit in 32
// bits; the Detailed refusal quotes the raw value and drops the "invalid args" prefix.
TEST_F(ArgsWordings, BadChannelTextsAreRefusedInEachWording) {
    auto read = [](const Args& a) { return a.channel("h"); };
    EXPECT_EQ(text_of(Json{{"h", "__CHANNEL__:4294967296"}}, ArgTexts::Brief, read),
              "invalid args `h` for command `c`: expected a channel");
    EXPECT_EQ(text_of(Json{{"h", "__CHANNEL__:4294967296"}}, ArgTexts::Detailed, read),
              "invalid channel value `__CHANNEL__:4294967296`, expected a string in the "
              "`__CHANNEL__:ID` format");
    EXPECT_EQ(text_of(Json{{"h", "__CHANNEL__:4294967295"}}, ArgTexts::Brief, read), "ok");
}

}  // namespace
