// Remote control: admission and its rate limits, what is held and how it is let go, the key
// rules, the injector over the fake input back end, the frame windows and the tray state, and
// the ends of control that no command asks for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "atrium/Tray.h"
#include "lib/Setup.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeInput.h"
#include "platform/fake/FakeTray.h"
#include "remote_control/RemoteControlCommands.h"
#include "unit/AppFixture.h"

namespace {

using namespace std::chrono_literals;
using namespace app_lib::remote_control;
using platform::fake::FakeClock;

const std::string kNotEnabled = "удалённое управление не включено хостом";
const std::string kNoInjector = "инъекция ввода недоступна на этой платформе";
const std::string kLimit = "превышен лимит частоты событий удалённого управления";

// Records every call; names listed in `refused` fail with "refused {name}".
struct RecordingInjector final : InputInjector {
    std::vector<std::string> calls;
    std::set<std::string> refused;

    Result<void> answer(std::string call, const std::string& name) {
        calls.push_back(std::move(call));
        if (refused.contains(name)) return platform::fail("refused " + name);
        return {};
    }
    Result<void> mouse_move(std::int32_t x, std::int32_t y) override {
        return answer(fmt::format("move({},{})", x, y), "move");
    }
    Result<void> mouse_button(const std::string& b, bool p, std::int32_t x,
                              std::int32_t y) override {
        return answer(fmt::format("button({},{},{},{})", b, p ? "down" : "up", x, y), b);
    }
    Result<void> scroll(double dx, double dy) override {
        return answer(fmt::format("scroll({},{})", dx, dy), "scroll");
    }
    Result<void> key(const std::string& code, bool p) override {
        return answer(fmt::format("key({},{})", code, p ? "down" : "up"), code);
    }
    Result<void> text(const std::string& t) override { return answer("text(" + t + ")", t); }
    Result<void> restore_keyboard_map() override {
        return answer("restore_keyboard_map", "restore_keyboard_map");
    }
    Result<void> release_all() override { return answer("release_all", "release_all"); }
    void finish_at_exit() override { calls.push_back("finish_at_exit"); }
};

class RemoteControl : public ::testing::Test {
  protected:
    RemoteControl() {
        auto owned = std::make_unique<RecordingInjector>();
        injector = owned.get();
        state = std::make_unique<RemoteControlState>(std::move(owned), clock);
        state->enabled = true;
    }

    Result<void> move() { return remote_control_inject_mouse_move(1, 2, *state); }
    Result<void> press_key(const std::string& code, std::optional<std::string> key = {},
                           std::optional<std::uint8_t> mods = {}) {
        return remote_control_inject_key(code, true, std::move(key), mods, std::nullopt, *state);
    }
    Result<void> release_key(const std::string& code) {
        return remote_control_inject_key(code, false, std::nullopt, std::nullopt, std::nullopt,
                                         *state);
    }
    Result<void> button(const std::string& name, bool pressed, std::int32_t x = 0,
                        std::int32_t y = 0) {
        return remote_control_inject_mouse_button(name, pressed, x, y, *state);
    }
    PressedInputs held() {
        auto held = state->pressed.with_locked([](PressedInputs& p) { return p; });
        EXPECT_TRUE(held) << held.error().text;
        return held ? std::move(*held) : PressedInputs{};
    }

    FakeClock clock;
    RecordingInjector* injector;
    std::unique_ptr<RemoteControlState> state;
};

// "ok", or the error's text.
std::string outcome(const Result<void>& r) {
    return r ? "ok" : r.error().text;
}

TEST_F(RemoteControl, MovesAndWheelShareTwoHundredPerWindowAndANewWindowOpensAfterOneSecond) {
    clock.advance(300ms);  // within the window that began when the state was made
    for (int i = 0; i < 200; ++i) ASSERT_EQ(outcome(move()), "ok") << i;
    EXPECT_EQ(outcome(move()), kLimit);
    EXPECT_EQ(admit_remote_input(*state, state->move_limiter).error().text, kLimit)
        << "a wheel event draws on the same budget";
    EXPECT_EQ(injector->calls.size(), 200u) << "refused moves are not injected";

    clock.advance(699ms);  // 999 ms after the window began; a refusal does not move it
    EXPECT_EQ(outcome(move()), kLimit);
    clock.advance(1ms);
    EXPECT_EQ(outcome(move()), "ok");
    EXPECT_EQ(state->move_limiter.window.with_locked([](RateWindow& w) { return w.count; }), 1u);
    EXPECT_EQ(held().last_x, 1);
}

TEST_F(RemoteControl, PressesOfKeysAndButtonsShareOneHundredPerWindowAndReleasesNeverCount) {
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(outcome(press_key("KeyA")), "ok");
        ASSERT_EQ(outcome(button("left", true)), "ok");
        ASSERT_EQ(outcome(release_key("KeyA")), "ok");
        ASSERT_EQ(outcome(button("left", false)), "ok");
    }
    EXPECT_EQ(outcome(press_key("KeyB")), kLimit);
    EXPECT_EQ(outcome(button("right", true)), kLimit);
    EXPECT_EQ(outcome(press_key("KeyC", "c")), kLimit) << "a press typed as text counts too";
    EXPECT_TRUE(held().keys.empty()) << "a refused press records nothing";
    EXPECT_EQ(outcome(move()), "ok") << "moves have their own budget";
    clock.advance(1s);
    EXPECT_EQ(outcome(press_key("KeyB")), "ok");
}

TEST_F(RemoteControl, TheFirstEventMoreThanASecondAfterStartOpensANewWindow) {
    clock.advance(5s);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(outcome(move()), "ok") << i;
    EXPECT_EQ(outcome(move()), kLimit);
    clock.advance(1s);
    EXPECT_EQ(outcome(move()), "ok");
}

TEST_F(RemoteControl, AdmissionChecksTheSwitchThenTheInjectorThenTheLockThenTheLimit) {
    RemoteControlState bare(nullptr, clock);
    EXPECT_EQ(admit_remote_input(bare, bare.move_limiter).error().text, kNotEnabled);
    bare.enabled = true;
    EXPECT_EQ(admit_remote_input(bare, bare.move_limiter).error().text, kNoInjector);

    // A limiter whose lock was poisoned by an abnormal end; the other limiter still works.
    EXPECT_THROW((void)state->press_limiter.window.with_locked(
                     [](RateWindow&) -> int { throw std::runtime_error("unwound"); }),
                 std::runtime_error);
    EXPECT_EQ(admit_remote_input(*state, state->press_limiter).error().text,
              "rate limiter mutex poisoned");
    EXPECT_TRUE(admit_remote_input(*state, state->move_limiter));
    state->enabled = false;
    EXPECT_EQ(admit_remote_input(*state, state->press_limiter).error().text, kNotEnabled);

    // Disabled: presses, moves and wheel fail; releases of what is held still go through.
    state->enabled = true;
    ASSERT_EQ(outcome(press_key("Tab")), "rate limiter mutex poisoned");
    ASSERT_TRUE(state->pressed.with_locked([](PressedInputs& p) {
        p.keys.insert("ShiftLeft");
        p.buttons.insert("left");
    }));
    state->enabled = false;
    EXPECT_EQ(outcome(move()), kNotEnabled);
    EXPECT_EQ(outcome(button("left", false, 7, 8)), "ok");
    EXPECT_EQ(outcome(release_key("ShiftLeft")), "ok");
    EXPECT_EQ(injector->calls,
              (std::vector<std::string>{"button(left,up,7,8)", "key(ShiftLeft,up)"}));
}

TEST_F(RemoteControl, WithoutAnInjectorInputFailsAndReleaseAllDoesNothing) {
    RemoteControlState bare(nullptr, clock);
    bare.enabled = true;
    EXPECT_EQ(outcome(remote_control_inject_mouse_move(1, 1, bare)), kNoInjector);
    EXPECT_EQ(outcome(remote_control_inject_mouse_button("left", true, 1, 1, bare)), kNoInjector);
    EXPECT_EQ(outcome(remote_control_inject_mouse_button("left", false, 1, 1, bare)), kNoInjector);
    EXPECT_EQ(outcome(remote_control_inject_key("KeyA", false, {}, {}, {}, bare)), kNoInjector);
    EXPECT_EQ(outcome(remote_control_release_all(bare)), "ok");
}

TEST_F(RemoteControl, KeysAreRecordedOnlyWhenPressedByCode) {
    EXPECT_EQ(outcome(press_key("KeyA", "a")), "ok");  // typed as text
    EXPECT_EQ(outcome(release_key("KeyA")), "ok");
    EXPECT_EQ(outcome(release_key("KeyQ")), "ok");  // never pressed
    EXPECT_EQ(outcome(press_key("KeyA", "a", kModCtrl)), "ok");
    EXPECT_EQ(outcome(press_key("KeyA", "a", kModCtrl)), "ok");  // a repeat is injected again
    EXPECT_EQ(held().keys, (std::unordered_set<std::string>{"KeyA"}));
    EXPECT_EQ(outcome(release_key("KeyA")), "ok");
    EXPECT_EQ(outcome(release_key("KeyA")), "ok");
    EXPECT_EQ(injector->calls, (std::vector<std::string>{"text(a)", "key(KeyA,down)",
                                                         "key(KeyA,down)", "key(KeyA,up)"}));
    EXPECT_TRUE(held().keys.empty());

    // The mode is matched exactly.
    injector->calls.clear();
    for (const char* mode : {"physical", "Physical", "CHAR", "char"})
        (void)remote_control_inject_key("KeyB", true, "b", std::nullopt, mode, *state);
    EXPECT_EQ(injector->calls,
              (std::vector<std::string>{"key(KeyB,down)", "text(b)", "text(b)", "text(b)"}));
}

// The back end stops first (what it queued dropped, all it holds let go), then what was recorded
// as held is let go of, then the keyboard map is given back.
TEST_F(RemoteControl, ReleaseAllStopsTheBackEndThenLetsGoOfButtonsThenKeysAndTriesEach) {
    ASSERT_EQ(outcome(button("left", true, 5, 6)), "ok");
    ASSERT_EQ(outcome(button("right", true, 10, 20)), "ok");
    for (const char* code : {"ShiftLeft", "KeyA", "ControlRight"})
        ASSERT_EQ(outcome(press_key(code)), "ok");
    injector->calls.clear();
    injector->refused = {"right", "KeyA"};

    EXPECT_EQ(outcome(remote_control_release_all(*state)), "refused right");
    ASSERT_EQ(injector->calls.size(), 7u);
    EXPECT_EQ(injector->calls.front(), "release_all");
    const std::set<std::string> buttons(injector->calls.begin() + 1, injector->calls.begin() + 3);
    const std::set<std::string> keys(injector->calls.begin() + 3, injector->calls.begin() + 6);
    EXPECT_EQ(injector->calls.back(), "restore_keyboard_map");
    EXPECT_EQ(buttons, (std::set<std::string>{"button(left,up,10,20)", "button(right,up,10,20)"}));
    EXPECT_EQ(keys,
              (std::set<std::string>{"key(ShiftLeft,up)", "key(KeyA,up)", "key(ControlRight,up)"}));
    EXPECT_TRUE(held().keys.empty());
    EXPECT_TRUE(held().buttons.empty());
    EXPECT_EQ(outcome(remote_control_release_all(*state)), "ok") << "nothing is held any more";
    injector->refused = {"restore_keyboard_map"};
    EXPECT_EQ(outcome(remote_control_release_all(*state)), "refused restore_keyboard_map");
    injector->refused = {"release_all", "restore_keyboard_map"};
    EXPECT_EQ(outcome(remote_control_release_all(*state)), "refused release_all");
}

TEST_F(RemoteControl, AButtonTheInjectorRefusesStaysRecordedAndReleaseAllMeetsTheSameRefusal) {
    injector->refused = {"Left"};
    EXPECT_EQ(outcome(button("Left", true)), "refused Left");
    EXPECT_EQ(held().buttons, (std::unordered_set<std::string>{"Left"}));
    EXPECT_EQ(outcome(remote_control_release_all(*state)), "refused Left");
}

TEST_F(RemoteControl, APoisonedRecordOfHeldInputsFailsEveryUseOfIt) {
    ASSERT_EQ(outcome(press_key("KeyA")), "ok");
    EXPECT_THROW((void)state->pressed.with_locked(
                     [](PressedInputs&) -> int { throw std::runtime_error("unwound"); }),
                 std::runtime_error);
    const std::string poisoned = "pressed mutex poisoned";
    EXPECT_EQ(outcome(move()), poisoned);
    EXPECT_EQ(outcome(release_key("KeyA")), poisoned);
    EXPECT_EQ(outcome(remote_control_release_all(*state)), poisoned);
    EXPECT_EQ(injector->calls, (std::vector<std::string>{"key(KeyA,down)", "release_all"}))
        << "the back end stops all the same; nothing recorded is released";
}

// For the race detector above all: every lock of the state and of the injector in use at once.
TEST(RemoteControlThreads, CommandsFromSeveralThreadsAtOnceLeaveNothingRecordedAfterReleaseAll) {
    platform::fake::clear_recorded_input();
    FakeClock clock;
    RemoteControlState state(NativeInputInjector::create().value(), clock);
    state.enabled = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string code = t % 2 ? "KeyA" : "ShiftLeft";
            for (int i = 0; i < 50; ++i) {
                (void)remote_control_inject_mouse_move(i, t, state);
                (void)remote_control_inject_key(code, true, std::nullopt, std::nullopt,
                                                std::nullopt, state);
                (void)remote_control_inject_mouse_button(t % 2 ? "left" : "back", i % 2 == 0, i, t,
                                                         state);
                if (i % 10 == 0) (void)remote_control_release_all(state);
                clock.advance(20ms);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(remote_control_release_all(state));
    EXPECT_TRUE(
        state.pressed
            .with_locked([](PressedInputs& p) { return p.keys.empty() && p.buttons.empty(); })
            .value());
}

// ---- Key rules -------------------------------------------------------------------------------

TEST(KeyMapping, DomCodesMapToScanCodesCharactersAndPause) {
    struct Case {
        const char* code;
        std::optional<MappedKey> key;
    };
    const Case cases[] = {
        {"F1", ScanCode{0x3B}},
        {"F10", ScanCode{0x44}},
        {"F11", ScanCode{0x57}},
        {"F12", ScanCode{0x58}},
        {"F13", ScanCode{0x64}},
        {"F23", ScanCode{0x6E}},
        {"F24", ScanCode{0x76}},
        {"F+5", ScanCode{0x3F}},
        {"F05", ScanCode{0x3F}},
        {"F005", ScanCode{0x3F}},
        {"F0", std::nullopt},
        {"F25", std::nullopt},
        {"F256", std::nullopt},
        {"F-1", std::nullopt},
        {"F+", std::nullopt},
        {"F", std::nullopt},
        {"KeyA", ScanCode{0x1E}},
        {"KeyM", ScanCode{0x32}},
        {"Digit0", ScanCode{0x0B}},
        {"Escape", ScanCode{0x01}},
        {"IntlBackslash", ScanCode{0x56}},
        {"NumpadDecimal", ScanCode{0x53}},
        {"ControlLeft", ScanCode{0x1D}},
        {"ArrowUp", ScanCode{0xC8}},
        {"ControlRight", ScanCode{0x9D}},
        {"MediaTrackPrevious", ScanCode{0x90}},
        {"ContextMenu", ScanCode{0xDD}},
        {"NumpadComma", Character{U','}},
        {"Pause", PauseKey{}},
        {"KeyÄ", Character{U'Ä'}},
        {"Key1", Character{U'1'}},
        {"Keyz", Character{U'z'}},
        {"Key", std::nullopt},
        {"DigitX", Character{U'X'}},
        {"Digit", std::nullopt},
        {"Fn", std::nullopt},
        {"IntlRo", std::nullopt},
        {"Lang1", std::nullopt},
        {"BrowserBack", std::nullopt},
        {"NumpadEqual", std::nullopt},
        {"arrowup", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dom_code_to_key(c.code), c.key) << c.code;
}

TEST(KeyMapping, EveryCodeOfTheScanCodeTableMapsToItsScanCode) {
    const std::pair<const char*, std::uint8_t> table[] = {
        {"KeyQ", 0x10},
        {"KeyW", 0x11},
        {"KeyE", 0x12},
        {"KeyR", 0x13},
        {"KeyT", 0x14},
        {"KeyY", 0x15},
        {"KeyU", 0x16},
        {"KeyI", 0x17},
        {"KeyO", 0x18},
        {"KeyP", 0x19},
        {"KeyA", 0x1E},
        {"KeyS", 0x1F},
        {"KeyD", 0x20},
        {"KeyF", 0x21},
        {"KeyG", 0x22},
        {"KeyH", 0x23},
        {"KeyJ", 0x24},
        {"KeyK", 0x25},
        {"KeyL", 0x26},
        {"KeyZ", 0x2C},
        {"KeyX", 0x2D},
        {"KeyC", 0x2E},
        {"KeyV", 0x2F},
        {"KeyB", 0x30},
        {"KeyN", 0x31},
        {"KeyM", 0x32},
        {"Digit1", 0x02},
        {"Digit2", 0x03},
        {"Digit3", 0x04},
        {"Digit4", 0x05},
        {"Digit5", 0x06},
        {"Digit6", 0x07},
        {"Digit7", 0x08},
        {"Digit8", 0x09},
        {"Digit9", 0x0A},
        {"Digit0", 0x0B},
        {"Escape", 0x01},
        {"Minus", 0x0C},
        {"Equal", 0x0D},
        {"Backspace", 0x0E},
        {"Tab", 0x0F},
        {"BracketLeft", 0x1A},
        {"BracketRight", 0x1B},
        {"Enter", 0x1C},
        {"ControlLeft", 0x1D},
        {"Semicolon", 0x27},
        {"Quote", 0x28},
        {"Backquote", 0x29},
        {"ShiftLeft", 0x2A},
        {"Backslash", 0x2B},
        {"Comma", 0x33},
        {"Period", 0x34},
        {"Slash", 0x35},
        {"ShiftRight", 0x36},
        {"AltLeft", 0x38},
        {"Space", 0x39},
        {"CapsLock", 0x3A},
        {"ScrollLock", 0x46},
        {"IntlBackslash", 0x56},
        {"NumpadMultiply", 0x37},
        {"NumLock", 0x45},
        {"Numpad7", 0x47},
        {"Numpad8", 0x48},
        {"Numpad9", 0x49},
        {"NumpadSubtract", 0x4A},
        {"Numpad4", 0x4B},
        {"Numpad5", 0x4C},
        {"Numpad6", 0x4D},
        {"NumpadAdd", 0x4E},
        {"Numpad1", 0x4F},
        {"Numpad2", 0x50},
        {"Numpad3", 0x51},
        {"Numpad0", 0x52},
        {"NumpadDecimal", 0x53},
        {"MediaTrackPrevious", 0x90},
        {"MediaTrackNext", 0x99},
        {"NumpadEnter", 0x9C},
        {"ControlRight", 0x9D},
        {"AudioVolumeMute", 0xA0},
        {"MediaPlayPause", 0xA2},
        {"AudioVolumeDown", 0xAE},
        {"AudioVolumeUp", 0xB0},
        {"NumpadDivide", 0xB5},
        {"PrintScreen", 0xB7},
        {"AltRight", 0xB8},
        {"Home", 0xC7},
        {"ArrowUp", 0xC8},
        {"PageUp", 0xC9},
        {"ArrowLeft", 0xCB},
        {"ArrowRight", 0xCD},
        {"End", 0xCF},
        {"ArrowDown", 0xD0},
        {"PageDown", 0xD1},
        {"Insert", 0xD2},
        {"Delete", 0xD3},
        {"MetaLeft", 0xDB},
        {"MetaRight", 0xDC},
        {"ContextMenu", 0xDD},
    };
    for (const auto& [code, scan] : table)
        EXPECT_EQ(dom_code_to_key(code), std::optional<MappedKey>(ScanCode{scan})) << code;
}

TEST(KeyMapping, APressIsTypedAsTextByModeKeyAndModifiers) {
    using M = KeyInputMode;
    struct Case {
        M mode;
        std::optional<std::string> key;
        std::uint8_t mods;
        std::optional<std::string> text;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {M::Auto, "a", 0, "a"},
        {M::Auto, "A", kModShift, "A"},
        {M::Auto, "a", kModCtrl, none},
        {M::Auto, "a", kModAlt, none},
        {M::Auto, "a", kModCtrl | kModAlt, "a"},
        {M::Auto, "a", kModMeta, none},
        {M::Auto, "a", 7, none},
        {M::Auto, "a", 0xF0, "a"},
        {M::Char, "a", kModCtrl, "a"},
        {M::Char, "a", kModMeta, "a"},
        {M::Physical, "a", 0, none},
        {M::Auto, " ", 0, " "},
        {M::Auto, "Enter", 0, none},
        {M::Auto, "\t", 0, none},
        {M::Char, "\x7f", 0, none},
        {M::Char, "\u0085", 0, none},
        {M::Char, "\u00a0", 0, "\u00a0"},
        {M::Auto, "ж", 0, "ж"},
        {M::Auto, "語", 0, "語"},
        {M::Auto, "😀", 0, "😀"},
        {M::Auto, "жж", 0, none},
        {M::Auto, "", 0, none},
        {M::Char, none, 0, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_press_text(c.mode, c.key, c.mods), c.text)
            << static_cast<int>(c.mode) << " " << c.key.value_or("(none)") << " " << int(c.mods);
    EXPECT_EQ(key_input_mode("physical"), M::Physical);
    EXPECT_EQ(key_input_mode("char"), M::Char);
    for (const char* other : {"auto", "Physical", "CHAR", ""})
        EXPECT_EQ(key_input_mode(other), M::Auto);
    EXPECT_EQ(key_input_mode(std::nullopt), M::Auto);
}

// ---- The injector over the fake back end -----------------------------------------------------

class NativeInjector : public ::testing::Test {
  protected:
    void SetUp() override { platform::fake::clear_recorded_input(); }
    void TearDown() override { platform::fake::fail_input_events_for_testing("", ""); }
    std::unique_ptr<NativeInputInjector> injector = NativeInputInjector::create().value();
};

TEST_F(NativeInjector, ButtonsMoveFirstAndUnknownNamesFailBeforeAnything) {
    EXPECT_EQ(outcome(injector->mouse_button("back", true, 3, 4)), "ok");
    EXPECT_EQ(outcome(injector->mouse_button("forward", false, -5, 6)), "ok");
    EXPECT_EQ(outcome(injector->mouse_button("Left", true, 1, 1)), "неизвестная кнопка мыши: Left");
    platform::fake::fail_input_events_for_testing("move", "the display is gone");
    EXPECT_EQ(outcome(injector->mouse_button("middle", true, 1, 1)), "the display is gone");
    EXPECT_EQ(platform::fake::recorded_input(),
              (std::vector<std::string>{"move(3,4)", "button(back,down)", "move(-5,6)"}))
        << "the release of a button not held reaches nothing";
}

TEST_F(NativeInjector, ScrollSendsWholeStepsVerticalFirst) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double dx, dy;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {0.5, -2.7, {"scroll(vertical,-2)"}},
        {3.0, 0.0, {"scroll(horizontal,3)"}},
        {-1.0, 1.0, {"scroll(vertical,1)", "scroll(horizontal,-1)"}},
        {nan, 2.0, {"scroll(vertical,2)"}},
        {0.0, 0.99, {}},
        {0.0, 1e300, {"scroll(vertical,2147483647)"}},
        {-1e300, 0.0, {"scroll(horizontal,-2147483648)"}},
    };
    for (const auto& c : cases) {
        platform::fake::clear_recorded_input();
        EXPECT_EQ(outcome(injector->scroll(c.dx, c.dy)), "ok");
        EXPECT_EQ(platform::fake::recorded_input(), c.sent) << c.dx << "," << c.dy;
    }
    platform::fake::clear_recorded_input();
    platform::fake::fail_input_events_for_testing("scroll(vertical", "no wheel");
    EXPECT_EQ(outcome(injector->scroll(5, 5)), "no wheel");
    EXPECT_TRUE(platform::fake::recorded_input().empty()) << "no horizontal step after a failure";
}

TEST_F(NativeInjector, KeysGoByScanCodeCharacterOrPauseAndUnmappedCodesFail) {
    for (const char* code : {"ArrowUp", "ControlLeft", "NumpadComma", "Pause"})
        EXPECT_EQ(outcome(injector->key(code, true)), "ok") << code;
    EXPECT_EQ(outcome(injector->key("Fn", true)), "нет маппинга для клавиши: Fn");
    EXPECT_EQ(outcome(injector->text("ж")), "ok");
    EXPECT_EQ(platform::fake::recorded_input(),
              (std::vector<std::string>{"scan(0xc8,down)", "scan(0x1d,down)", "char(U+002C,down)",
                                        "pause(down)", "type(ж)"}));
}

TEST(NativeInjectorCreation, AFailingBackEndIsNamedInTheError) {
    platform::fake::fail_input_synthesis_for_testing("no XTEST extension");
    auto created = NativeInputInjector::create();
    platform::fake::fail_input_synthesis_for_testing("");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, "не удалось инициализировать fake input: no XTEST extension");
}

// ---- Frame and tray --------------------------------------------------------------------------

TEST(RemoteControlFrame, SidesFollowTheThicknessRuleAndWrapIn32Bits) {
    struct Case {
        std::int32_t x, y;
        std::uint32_t w, h;
        std::array<FrameSide, 4> sides;
    };
    const auto& l = kFrameLabels;
    const Case cases[] = {
        {0,
         0,
         1920,
         1080,
         {{{l[0], 0, 0, 1920, 4},
           {l[1], 0, 1076, 1920, 4},
           {l[2], 0, 0, 4, 1080},
           {l[3], 1916, 0, 4, 1080}}}},
        {-1920,
         0,
         1920,
         1080,
         {{{l[0], -1920, 0, 1920, 4},
           {l[1], -1920, 1076, 1920, 4},
           {l[2], -1920, 0, 4, 1080},
           {l[3], -4, 0, 4, 1080}}}},
        {10,
         10,
         6,
         100,
         {{{l[0], 10, 10, 6, 3},
           {l[1], 10, 107, 6, 3},
           {l[2], 10, 10, 3, 100},
           {l[3], 13, 10, 3, 100}}}},
        {10,
         10,
         1,
         100,
         {{{l[0], 10, 10, 1, 1},
           {l[1], 10, 109, 1, 1},
           {l[2], 10, 10, 1, 100},
           {l[3], 10, 10, 1, 100}}}},
        {2147483647,
         0,
         10,
         0,
         {{{l[0], 2147483647, 0, 10, 1},
           {l[1], 2147483647, -1, 10, 1},
           {l[2], 2147483647, 0, 1, 0},
           {l[3], -2147483640, 0, 1, 0}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_sides(c.x, c.y, c.w, c.h), c.sides) << c.x << "," << c.w;
}

// Runs the client's setup hook on the fake desktop, then `body` on the main thread.
void with_client(const std::function<void(atrium::AppHandle&)>& body) {
    app_lib::set_annotation_prewarm_delay_for_testing(0ms);
    auto code = test_support::run_app(test_support::fake_context(), app_lib::setup_app, body);
    ASSERT_TRUE(code) << code.error().text;
}

std::vector<platform::fake::FakeWebWindow*> frame_windows() {
    std::vector<platform::fake::FakeWebWindow*> out;
    for (auto* w : platform::fake::windows())
        if (w->options().label.starts_with("remote-control-frame-")) out.push_back(w);
    return out;
}

TEST(RemoteControlFrame, ShowBuildsFourClickThroughWindowsAboveTheRestAndReplacesAnEarlierFrame) {
    with_client([](atrium::AppHandle& app) {
        ASSERT_EQ(outcome(remote_control_show_frame(app, 100, 50, 800, 600)), "ok");
        ASSERT_EQ(outcome(remote_control_show_frame(app, 0, 0, 1920, 1080)), "ok");
        auto windows = frame_windows();
        ASSERT_EQ(windows.size(), 4u);
        const auto sides = frame_sides(0, 0, 1920, 1080);
        for (std::size_t i = 0; i < 4; ++i) {
            auto* w = windows[i];
            const auto& o = w->options();
            SCOPED_TRACE(o.label);
            EXPECT_EQ(o.label, sides[i].label);
            EXPECT_EQ(o.url, "atrium://localhost/desktop-remote-frame");
            EXPECT_EQ(o.title, "Tavrix Remote Control Frame");
            EXPECT_TRUE(o.always_on_top && o.skip_taskbar && o.visible);
            EXPECT_FALSE(o.decorations || o.shadow || o.resizable || o.focus ||
                         o.always_on_bottom || o.transparent);
            EXPECT_EQ(w->outer_position(),
                      (platform::Point{double(sides[i].x), double(sides[i].y)}));
            EXPECT_EQ(w->inner_size(),
                      (platform::Size{double(sides[i].width), double(sides[i].height)}));
            EXPECT_TRUE(w->ignores_cursor());
        }
        remote_control_hide_frame(app);
        EXPECT_TRUE(frame_windows().empty());
        remote_control_hide_frame(app);  // nothing to hide
        EXPECT_TRUE(frame_windows().empty());
        EXPECT_NE(app.get_webview_window("main"), nullptr);
    });
}

TEST(RemoteControlFrame, AWindowThatCannotBeBuiltLeavesNoFrame) {
    with_client([](atrium::AppHandle& app) {
        ASSERT_EQ(outcome(remote_control_show_frame(app, 0, 0, 1920, 1080)), "ok");
        platform::fake::fail_window_for_testing("remote-control-frame-left", "no more windows");
        EXPECT_EQ(outcome(remote_control_show_frame(app, 0, 0, 800, 600)),
                  "не удалось создать окно рамки: no more windows");
        EXPECT_TRUE(frame_windows().empty());
        EXPECT_EQ(outcome(remote_control_show_frame(app, 0, 0, 800, 600)), "ok");
        EXPECT_EQ(frame_windows().size(), 4u);
    });
}

TEST(RemoteControlTray, ActiveSwitchesTheTooltipAndTheStopItem) {
    with_client([](atrium::AppHandle& app) {
        auto& tray = dynamic_cast<platform::fake::FakeTray&>(
            *app.tray_by_id("main-tray")->native_for_main_thread());
        remote_control_set_tray_active(app, true);
        remote_control_set_tray_active(app, true);
        EXPECT_EQ(tray.options().tooltip, "Tavrix — экраном управляют удалённо");
        EXPECT_TRUE(tray.options().menu[3].enabled);
        remote_control_set_tray_active(app, false);
        EXPECT_EQ(tray.options().tooltip, "Tavrix");
        EXPECT_FALSE(tray.options().menu[3].enabled);
    });
}

// ---- Ends of control -------------------------------------------------------------------------

class EndOfControl : public ::testing::Test {
  protected:
    void SetUp() override { platform::fake::clear_recorded_input(); }

    // Holds a button and two keys through the commands, as the page would.
    static void hold_inputs(RemoteControlState& state) {
        state.enabled = true;
        ASSERT_TRUE(remote_control_inject_mouse_button("left", true, 30, 40, state));
        ASSERT_TRUE(remote_control_inject_key("ShiftLeft", true, "Shift", 8, {}, state));
        ASSERT_TRUE(remote_control_inject_key("KeyA", true, "a", 1, {}, state));
    }
    static std::multiset<std::string> releases() {
        std::multiset<std::string> out;
        for (const auto& e : platform::fake::recorded_input())
            if (e.ends_with(",up)")) out.insert(e);
        return out;
    }
    const std::multiset<std::string> expected_{"button(left,up)", "scan(0x2a,up)", "scan(0x1e,up)"};
};

TEST_F(EndOfControl, EveryWayTheMainDocumentGoesLetsGoOfEverythingAndSwitchesControlOff) {
    struct Case {
        const char* name;
        std::function<void(atrium::AppHandle&)> end;
    };
    const Case cases[] = {
        {"a new document",
         [](atrium::AppHandle&) {
             platform::fake::window("main")->open_document("atrium://localhost/index.html");
         }},
        // What the back end tells when the document leaves the application or its web
        // process ends: the document is gone and none replaces it.
        {"the document gone without a new one",
         [](atrium::AppHandle&) {
             platform::fake::window("main")->emit_for_testing(
                 platform::WindowEventKind::DocumentGone);
         }},
        {"main destroyed",
         [](atrium::AppHandle& app) { (void)app.get_webview_window("main")->destroy(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fake::clear_recorded_input();
        with_client([&](atrium::AppHandle& app) {
            auto state = app.try_state<RemoteControlState>();
            hold_inputs(*state);
            // A frame window's document going away is not the end of control.
            ASSERT_TRUE(remote_control_show_frame(app, 0, 0, 100, 100));
            platform::fake::window("remote-control-frame-top")
                ->open_document("atrium://localhost/x");
            EXPECT_TRUE(releases().empty());

            c.end(app);
            EXPECT_EQ(releases(), expected_);
            EXPECT_FALSE(state->enabled.load());
            EXPECT_TRUE(state->pressed.with_locked([](PressedInputs& p) { return p.keys.empty(); })
                            .value());
        });
    }
}

// The process ends without destroying the injector, so the exit itself gives back the keyboard.
TEST_F(EndOfControl, TheClientsExitLetsGoOfEverythingAndFinishesTheInjectorBeforeTheProcessGoes) {
    std::multiset<std::string> at_exit;
    std::vector<std::string> last_at_exit;
    bool enabled_at_exit = true;
    with_client([&](atrium::AppHandle& app) {
        auto state = app.try_state<RemoteControlState>();
        hold_inputs(*state);
        // Runs after the client's own exit hook, which was added first.
        app.on_exit([&, state](atrium::AppHandle&) {
            at_exit = releases();
            const auto recorded = platform::fake::recorded_input();
            last_at_exit.assign(recorded.end() - std::min<std::size_t>(2, recorded.size()),
                                recorded.end());
            enabled_at_exit = state->enabled.load();
        });
    });
    EXPECT_EQ(at_exit, expected_);
    EXPECT_EQ(last_at_exit, (std::vector<std::string>{"restore_keyboard_map", "finish_at_exit"}));
    EXPECT_FALSE(enabled_at_exit);
}

}  // namespace
