// The window-state plugin's file on the fake desktop (restored geometry, positions off every
// monitor, a damaged file, saving at exit); a restart: the orderly end, then the same
// executable with the same arguments; which addresses the shell's "open" hands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "AppFixture.h"
#include "atrium/Log.h"
#include "atrium/Plugins.h"
#include "platform/Process.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeDesktopOpen.h"
#include "platform/fake/FakeGlobalHotkeys.h"
#include "platform/fake/FakeProcess.h"
#include "support/CoreCommandHarness.h"
#include "support/Subprocess.h"

namespace {

using atrium::Json;
namespace fs = std::filesystem;
namespace fake = platform::fake;

// Each test gets its own XDG_CONFIG_HOME under a temporary folder, so the plugin reads and writes
// config_/test.app/.window-state.json there. When the test ends, the value that was there before
// is put back, or the variable is unset, so later tests see the environment they started with.
class WindowStatePlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        // The previous value must be read before setenv overwrites it. An empty previous_ later
        // tells TearDown to unset the variable rather than restore it.
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_ = previous;
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        // std::ofstream creates a file but not its folder, so write() needs test.app to exist
        // first.
        fs::create_directories(folder());
    }
    void TearDown() override {
        if (previous_)
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    fs::path folder() const { return fs::path(config_.path()) / "test.app"; }
    fs::path file() const { return folder() / ".window-state.json"; }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before run() starts the app that reads it.
    void write(const std::string& text) const { std::ofstream(file()) << text; }
    std::string read(const fs::path& path) const {
        std::ifstream in(path);
        std::stringstream text;
        // A file that cannot be opened reads as an empty string instead of throwing.
        text << in.rdbuf();
        return text.str();
    }

    // Runs the app with the plugin; `body` sees the fake window "main".
    void run(std::function<void(fake::FakeWebWindow&)> body) {
        // A new plugin is made on every run, so nothing it keeps in memory passes from one case to
        // the next; only what the file holds does.
        std::vector<std::unique_ptr<atrium::Plugin>> plugins;
        plugins.push_back(atrium::plugins::window_state());
        auto code = test_support::run_app(
            test_support::fake_context(), [](atrium::App&) -> atrium::Result<void> { return {}; },
            [&](atrium::AppHandle&) {
                auto* main = fake::window("main");
                // ASSERT_NE returns only from this lambda, so run_app still ends and its result is
                // still checked below.
                ASSERT_NE(main, nullptr);
                body(*main);
            },
            std::move(plugins));
        EXPECT_TRUE(code) << code.error().text;
    }

    testing_support::TempDir config_;
    std::optional<std::string> previous_;
};

TEST_F(WindowStatePlugin, RestoresAPositionOnAPresentMonitorFittedWhollyOntoIt) {
    const std::vector<platform::MonitorInfo> one{
        {"main", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1, true}};
    // Scale 2 on 1920x1080 and 2304x1080 monitors side by side, in logical pixels.
    const std::vector<platform::MonitorInfo> at_scale_two{
        {"left", {0, 0}, {960, 540}, {0, 0}, {960, 540}, 2, true},
        {"right", {960, 0}, {1152, 540}, {960, 0}, {1152, 540}, 2, false}};
    struct Case {
        const char* name;
        const std::vector<platform::MonitorInfo>* monitors;
        double x, y, width, height;
        std::optional<platform::Rect> restored;  // none: the position is not restored
    };
    // Worked case two: a 1000x700 window at 1800,1000 would reach 2800,1700, past 1920x1080. It is
    // moved so its far corner meets the monitor's, to 920,380. Case five: x 1920 lies on "right",
    // which spans 960 to 2112 logical pixels. The saved 1280x800 does not fit its 1152x540, so the
    // rect becomes that whole monitor.
    const Case cases[] = {
        {"on the monitor", &one, 100, 80, 1000, 700, platform::Rect{{100, 80}, {1000, 700}}},
        {"partly off it: moved onto it", &one, 1800, 1000, 1000, 700,
         platform::Rect{{920, 380}, {1000, 700}}},
        {"off every monitor", &one, 5000, 5000, 1000, 700, std::nullopt},
        {"left of it", &one, -1500, 0, 1000, 700, std::nullopt},
        {"saved at scale 1, restored at scale 2", &at_scale_two, 1920, 40, 1280, 800,
         platform::Rect{{960, 0}, {1152, 540}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::set_monitors_for_testing(*c.monitors);
        // maximized is saved as true in every case, so each case also shows that the flag is
        // restored whether or not the position is.
        write(Json{{"main",
                    {{"width", c.width},
                     {"height", c.height},
                     {"x", c.x},
                     {"y", c.y},
                     {"maximized", true}}}}
                  .dump());
        run([&](fake::FakeWebWindow& main) {
            EXPECT_TRUE(main.options().maximized);
            if (c.restored) {
                EXPECT_EQ(main.options().x, c.restored->position.x);
                EXPECT_EQ(main.options().y, c.restored->position.y);
                EXPECT_EQ(main.options().width, c.restored->size.width);
                EXPECT_EQ(main.options().height, c.restored->size.height);
            } else {
                // Without a restored position x stays unset and the platform places the window,
                // yet the saved width of 1000 still applies.
                EXPECT_FALSE(main.options().x) << "at " << c.x << "," << c.y;
                EXPECT_EQ(main.options().width, c.width);
            }
        });
    }
    // Clears the override so later tests do not inherit the last case's monitors.
    fake::set_monitors_for_testing(std::nullopt);
}

TEST_F(WindowStatePlugin, HugeNumbersAreFittedToTheMonitorsBeforeTheyBecomePixels) {
    // A width of 1e12 and a height of 1e300 are cut to the 1920x1080 monitor before they become
    // integers. A y of -1e308 is off every monitor, so the position is dropped.
    write(R"({"main": {"width": 1e12, "height": 1e300, "x": 1e12, "y": -1e308}})");
    run([&](fake::FakeWebWindow& main) {
        EXPECT_EQ(main.options().width, 1920);
        EXPECT_EQ(main.options().height, 1080);
        EXPECT_FALSE(main.options().x);
    });
    // 5e-324, the smallest positive double, still gives a window one pixel wide, and the on-screen
    // position 10,20 is kept.
    write(R"({"main": {"width": 5e-324, "height": 600, "x": 10, "y": 20}})");
    run([&](fake::FakeWebWindow& main) {
        EXPECT_EQ(main.options().width, 1);
        EXPECT_EQ(main.options().x, 10);
    });
}

TEST_F(WindowStatePlugin, DamagedFileIsSetAsideWithAWarningAndANewOneIsWrittenAtExit) {
    atrium::log::ScopedCapture capture;
    // The text stops inside its object, so it cannot be parsed.
    write("{\"main\": {\"width\": \"wide\"");
    run([&](fake::FakeWebWindow& main) {
        EXPECT_EQ(main.options().width, 800);  // the configuration's own
        main.set_size({900, 650});
        main.set_position({40, 30});
    });
    // The copy keeps the damaged bytes unchanged.
    EXPECT_EQ(read(file().string() + ".damaged"), "{\"main\": {\"width\": \"wide\"");
    // There is one warning for the one damaged file.
    EXPECT_EQ(capture.sink().matching("is damaged; it was set aside").size(), 1u);
    // The file is parsed with exceptions off, so a broken saved file fails the checks below
    // instead of throwing out of the test.
    auto saved = Json::parse(read(file()), nullptr, false);
    EXPECT_EQ(saved["main"]["width"], 900) << saved.dump();
    EXPECT_EQ(saved["main"]["x"], 40) << saved.dump();
}

TEST_F(WindowStatePlugin, AFileNestedDeeperThanSixtyFourLevelsIsDamaged) {
    // The file's object and the window's record are two levels; their member "extra" adds lists.
    for (std::size_t lists : {61, 62, 63, 200'000}) {
        SCOPED_TRACE(lists);
        // Removes the previous case's copy, so the existence check below reflects only this case.
        fs::remove(file().string() + ".damaged");
        const auto text = R"({"main":{"width":1000,"height":700,"extra":)" +
                          std::string(lists, '[') + std::string(lists, ']') + "}}";
        write(text);
        // The depth is the lists plus the two outer levels. 62 lists make 64 levels and are read;
        // 63 make 65, and the file is set aside. 200'000 shows that very deep input is refused
        // without running out of stack.
        const bool damaged = lists + 2 > 64;
        run([&](fake::FakeWebWindow& main) {
            // 800 is the configuration's width, used when the file was set aside.
            EXPECT_EQ(main.options().width, damaged ? 800 : 1000);
        });
        EXPECT_EQ(fs::exists(file().string() + ".damaged"), damaged);
    }
}

TEST(Restart, EndsInOrderThenRunsTheSameExecutableWithTheSameArguments) {
    (void)fake::process_replacements_for_testing();
    // Starts at 1, so an exit hook that never ran fails the check for 0 below.
    std::size_t replaced_before_hooks = 1;
    auto code = test_support::run_app(
        test_support::fake_context(), [](atrium::App&) -> atrium::Result<void> { return {}; },
        [&](atrium::AppHandle& app) {
            // Records how many process replacements have happened by the time the exit hooks run.
            // 0 shows the hooks run before the process is replaced.
            app.on_exit([&](atrium::AppHandle&) {
                replaced_before_hooks = fake::process_replacements_for_testing().size();
            });
            app.restart();
            app.exit(7);  // a later request changes nothing
        });
    // The fake back end refuses to replace the process, so the run's result is that failure,
    // prefixed by the restart's own words.
    ASSERT_FALSE(code);
    EXPECT_EQ(
        code.error().text,
        "restarting the application failed: replace_process: the fake back end keeps the process");
    EXPECT_EQ(replaced_before_hooks, 0u);
    // The replacement is asked for with the executable's path first, then every argument of the
    // current command line in order.
    std::vector<std::string> expected{platform::executable_path()};
    for (const auto& arg : platform::command_line()) expected.push_back(arg);
    EXPECT_EQ(fake::process_replacements_for_testing(),
              std::vector<std::vector<std::string>>{expected});
}

// The cases show the rules. Web addresses need a host after "//", and mail addresses need an
// address. The scheme's spelling is kept. In a mailto, the attach key (also when percent-encoded),
// X-Attachment and the fragment are dropped, while subject, Body and cc stay. Control characters,
// spaces, other schemes, bare paths and the empty text are refused.
TEST(ShellOpen, HandsOnlyWebMailAndPhoneAddressesToTheDefaultHandler) {
    testing_support::CoreCommandHarness harness;
    auto shell = atrium::plugins::shell();
    struct Case {
        std::string address;
        bool opened;
        std::string handed = "";  // when it differs from the address
    };
    for (const auto& c :
         std::vector<Case>{{"https://example.test/a?b=1#c", true},
                           {"mailto:a@example.test?subject=Hi&attach=/etc/passwd&"
                            "Body=x&%61ttach=/home&cc=b@example.test#f",
                            true, "mailto:a@example.test?subject=Hi&Body=x&cc=b@example.test"},
                           {"MAILTO:a@example.test?X-Attachment=/a", true, "MAILTO:a@example.test"},
                           {"HTTP://Example.test", true},
                           {"mailto:someone@example.test", true},
                           {"tel:+15551234", true},
                           {"http://", false},
                           {"https:example.test", false},
                           {"mailto:", false},
                           {"file:///etc/passwd", false},
                           {"javascript:alert(1)", false},
                           {"/usr/bin/xterm", false},
                           {"https://example.test/\n-e", false},
                           {"https://example.test/a b", false},
                           {"ftp://example.test/", false},
                           {"", false}}) {
        // Each case starts with no recorded targets, so the count below is this case's alone.
        fake::reset_desktop_open_for_testing("");
        // The address opens on the blocking pool, which answers.
        auto answer = std::make_shared<std::promise<bool>>();
        auto ok = answer->get_future();
        atrium::Invoke call{"plugin:shell|open",
                            Json{{"path", c.address}},
                            "main",
                            "main",
                            "atrium://localhost/index.html",
                            atrium::Responder([answer](bool answered_ok, Json) {
                                answer->set_value(answered_ok);
                            })};
        // True says the plugin took the command; the answer itself arrives later through the
        // responder.
        ASSERT_TRUE(shell->handle_command(harness.app(), "open", call));
        // The ten-second bound makes a missing answer fail the test instead of hanging it.
        ASSERT_EQ(ok.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.address;
        EXPECT_EQ(ok.get(), c.opened) << c.address;
        const auto opened = fake::opened_targets_for_testing();
        EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.address;
        // The emptiness check keeps front() from running on an empty list when the count check
        // above has already failed.
        if (c.opened && !opened.empty()) {
            EXPECT_EQ(opened.front(), c.handed.empty() ? c.address : c.handed);
        }
    }
}

// Global shortcuts: which combinations a page may grab, how many, and that a document's grabs
// go with it.
class GlobalShortcutPlugin : public ::testing::Test {
  protected:
    // Calls a command of the plugin as the document of `window` would; answers the error
    // text, or "ok".
    std::string call(const std::string& command, Json body, const std::string& window = "main") {
        // Stays empty unless the plugin answers before handle_command returns; call() then gives
        // "no answer".
        std::optional<std::string> answer;
        atrium::Invoke invoke{"plugin:global-shortcut|" + command,
                              std::move(body),
                              window,
                              window,
                              "atrium://localhost/index.html",
                              atrium::Responder([&](bool ok, Json value) {
                                  // A refusal carries its error text as the JSON value.
                                  answer = ok ? "ok" : value.get<std::string>();
                              })};
        EXPECT_TRUE(plugin_->handle_command(harness_.app(), command, invoke));
        return answer.value_or("no answer");
    }
    std::string grab(std::vector<std::string> shortcuts, const std::string& window = "main") {
        // Every grab uses the same handler value; only the shortcuts and the window differ between
        // calls.
        return call("register", Json{{"shortcuts", shortcuts}, {"handler", "__CHANNEL__:1"}},
                    window);
    }
    fake::FakeWebWindow& open(const std::string& label) {
        atrium::WindowSettings settings;
        settings.label = label;
        harness_.open(settings);
        return *fake::window(label);
    }

    testing_support::CoreCommandHarness harness_;
    std::unique_ptr<atrium::Plugin> plugin_ = atrium::plugins::global_shortcut();
};

// Shift alone does not count as a modifier. F1 to F24 are allowed bare or with Shift, and every
// other key needs Ctrl, Alt, Super or CmdOrCtrl.
TEST_F(GlobalShortcutPlugin, AShortcutNeedsCtrlAltOrSuperUnlessItIsAFunctionKey) {
    open("main");
    struct Case {
        const char* shortcut;
        bool allowed;
    };
    const Case cases[] = {
        {"Ctrl+K", true},       {"Alt+1", true},
        {"Super+Space", true},  {"CmdOrCtrl+Shift+U", true},
        {"F1", true},           {"Shift+F24", true},
        {"F12", true},          {"A", false},
        {"Shift+A", false},     {"Space", false},
        {"Shift+Enter", false}, {"Escape", false},
        {"Tab", false},         {"Up", false},
        {"7", false},
    };
    for (const auto& c : cases) {
        const std::string answer = grab({c.shortcut});
        EXPECT_EQ(answer, c.allowed ? "ok"
                                    : std::string("the shortcut ") + c.shortcut +
                                          " needs Ctrl, Alt or Super: only F1 to F24 may go "
                                          "without them")
            << c.shortcut;
    }
    // One refused shortcut refuses the whole call.
    EXPECT_NE(grab({"Ctrl+Alt+M", "M"}), "ok");
    // Ctrl+Alt+M would be allowed on its own, yet the refused call left it ungrabbed.
    EXPECT_EQ(std::ranges::count(fake::held_hotkeys(), "Ctrl+Alt+M"), 0);
}

TEST_F(GlobalShortcutPlugin, APageHoldsAtMostThirtyTwo) {
    open("main");
    open("other");
    std::vector<std::string> first, more;
    for (char c = 'A'; c < 'A' + 20; ++c) first.push_back(std::string("Ctrl+") + c);
    for (char c = 'A'; c < 'A' + 12; ++c) more.push_back(std::string("Alt+") + c);
    ASSERT_EQ(grab(first), "ok");
    ASSERT_EQ(grab(first), "ok") << "shortcuts held already count once";
    ASSERT_EQ(grab(more), "ok");
    // Worked count: the first twenty count once although they were sent twice, and the twelve Alt
    // keys bring the total to 32. A 33rd is refused, and the held list stays at 32.
    EXPECT_EQ(grab({"Ctrl+Alt+Z"}), "a page may hold at most 32 global shortcuts");
    EXPECT_EQ(fake::held_hotkeys().size(), 32u);
    // Another window's page has a bound of its own; dropping one makes room again.
    EXPECT_EQ(grab({"Ctrl+Alt+Z"}, "other"), "ok");
    // Dropping Ctrl+A leaves 31, room for exactly one more.
    ASSERT_EQ(call("unregister", Json{{"shortcuts", {"Ctrl+A"}}}), "ok");
    EXPECT_EQ(grab({"Ctrl+Shift+Z"}), "ok");
}

// A document's grabs end in three ways: a new document loaded in its window, the DocumentGone
// event, or destroying the window. on_exit then releases every grab left.
TEST_F(GlobalShortcutPlugin, ADocumentsGrabsGoWithItsDocumentOrItsWindow) {
    auto& main = open("main");
    open("other");
    ASSERT_EQ(grab({"Ctrl+Alt+A", "F2"}), "ok");
    ASSERT_EQ(grab({"Ctrl+Alt+B"}, "other"), "ok");
    main.open_document("atrium://localhost/index.html");  // a reload, say
    // Only the other window's grab survives main's reload.
    EXPECT_EQ(fake::held_hotkeys(), std::vector<std::string>{"Ctrl+Alt+B"});

    ASSERT_EQ(grab({"Ctrl+Alt+C"}), "ok");
    main.emit_for_testing(platform::WindowEventKind::DocumentGone);  // its web process ended
    EXPECT_EQ(fake::held_hotkeys(), std::vector<std::string>{"Ctrl+Alt+B"});

    ASSERT_EQ(grab({"Ctrl+Alt+D"}), "ok");
    (void)harness_.app().get_webview_window("other")->destroy();
    // Destroying "other" drops its Ctrl+Alt+B, while main's grab made after the DocumentGone event
    // stays.
    EXPECT_EQ(fake::held_hotkeys(), std::vector<std::string>{"Ctrl+Alt+D"});
    plugin_->on_exit(harness_.app());
    EXPECT_TRUE(fake::held_hotkeys().empty());
}

}  // namespace
