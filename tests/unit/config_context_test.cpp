/*
 * Checks the generated application configuration. It compares the main window settings key by key
 * against the defaults of WindowSettings, and checks how the JSON reader treats missing, mistyped
 * and unknown keys. It also pins the values built into the generated context, and checks that an
 * unparsable development URL makes the context fail. Only the last test changes shared state,
 * through set_dev_url_for_testing.
 */
#include <gtest/gtest.h>

#include "app_config/Context.h"

namespace {

TEST(MainWindowSettings, DifferFromTheFormatDefaultsInExactlyTheConfiguredKeys) {
    auto main = app_config::main_window_settings().to_json();
    auto defaults = atrium::WindowSettings{}.to_json();
    // The key count is checked on both sides, so a key added to only one serialisation fails here
    // even when its value would match.
    EXPECT_EQ(main.size(), 63u);
    EXPECT_EQ(defaults.size(), 63u);

    // Collects the keys whose value in main differs from the default. The expected set is exactly
    // the keys the main window configures, so a default that changes under any other key also
    // fails here.
    std::set<std::string> differing;
    for (auto& [key, value] : main.items())
        if (defaults[key] != value) differing.insert(key);
    EXPECT_EQ(differing, (std::set<std::string>{"title", "width", "height", "minWidth", "minHeight",
                                                "dragDropEnabled", "zoomHotkeysEnabled", "theme",
                                                "backgroundColor"}));
    // Beyond differing, the configured values themselves are pinned. url is checked even though it
    // is not in the differing set, which means it also equals the default.
    EXPECT_EQ(main["title"], "Tavrix");
    EXPECT_EQ(main["width"], 1280.0);
    EXPECT_EQ(main["height"], 800.0);
    EXPECT_EQ(main["minWidth"], 960.0);
    EXPECT_EQ(main["minHeight"], 600.0);
    EXPECT_EQ(main["theme"], "dark");
    // The colour serialises as a JSON array of four numbers, not as a string.
    EXPECT_EQ(main["backgroundColor"], atrium::Json::array({0x1E, 0x1F, 0x22, 0xFF}));
    EXPECT_EQ(main["url"], "index.html");
}

// from_json gives every key absent from the input its default, so width keeps 800 while label and
// alwaysOnTop come from the input.
TEST(WindowSettingsReader, MissingKeysTakeDefaultsAndBadOnesAreNamed) {
    auto read = atrium::WindowSettings::from_json({{"label", "x"}, {"alwaysOnTop", true}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->label, "x");
    EXPECT_TRUE(read->always_on_top);
    EXPECT_EQ(read->width, 800);

    // A key of the wrong type and a key the reader does not know both fail the whole read, and the
    // error text names the offending key.
    auto wrong = atrium::WindowSettings::from_json({{"width", "wide"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "invalid type for key `width`: expected a number");
    auto unknown = atrium::WindowSettings::from_json({{"colour", 1}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "unknown field `colour`");
}

// An empty argument gives the context built from the built-in configuration. Plugin settings stay
// raw JSON under each plugin's name.
TEST(GeneratedContext, HoldsTheBuiltInValues) {
    auto context = app_config::generated_context({});
    ASSERT_TRUE(context) << context.error().text;
    const auto& config = context->config;
    EXPECT_EQ(config.product_name, "tavrix");
    EXPECT_EQ(config.version, "0.1.24");
    EXPECT_EQ(config.identifier, "tech.tavrix.desktop");
    ASSERT_EQ(config.windows.size(), 1u);
    EXPECT_TRUE(config.global_api);
    EXPECT_FALSE(config.security.content_security_policy);
    EXPECT_EQ(config.security.pattern, "brownfield");
    EXPECT_FALSE(config.security.freeze_prototype);
    ASSERT_TRUE(config.build.dev_url);
    EXPECT_EQ(config.build.dev_url->to_string(), "http://localhost:5173/");
    EXPECT_EQ(config.build.frontend_dir, "../build");
    EXPECT_EQ(config.bundle.external_binaries, std::vector<std::string>{"binaries/ffmpeg"});
    EXPECT_EQ(config.bundle.icons.size(), 5u);
    EXPECT_NE(config.bundle.webview_install_mode, atrium::WebviewInstallMode::FixedRuntime);

    // at throws when the plugin is absent, which fails the test instead of reading a null.
    const auto& updater = config.plugins.at("updater");
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(updater["windows"], (atrium::Json{{"installMode", "passive"}}));
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with(
        "/desktop-releases/windows/latest.json"));
    EXPECT_EQ(config.plugins.at("deep-link"), (atrium::Json{{"schemes", {"tavrix"}}}));

    EXPECT_EQ(context->package.name, "tavrix");
    EXPECT_EQ(context->package.version.to_string(), "0.1.24");
    EXPECT_EQ(context->package.description, "Tavrix desktop client");
    EXPECT_EQ(context->package.build_name, "app");
    EXPECT_TRUE(context->assets);
}

// The override is global, so it is reset straight after the call, before any ASSERT can end the
// test early and leave it set for later tests.
TEST(GeneratedContext, AnUnparsableDevelopmentUrlFailsTheBuild) {
    app_config::set_dev_url_for_testing("not a url");
    auto context = app_config::generated_context({});
    app_config::set_dev_url_for_testing("");
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().text, "relative URL without a base");
}

}  // namespace
