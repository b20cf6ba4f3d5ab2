// Remote control against the real X server: what the injector sends is read back by a GTK
// window of the test (positions, buttons, wheel, keys, typed text in any script), the frame's
// windows are checked from outside, and the real client lets go of a held key when it is ended.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "atrium/App.h"
#include "lib/CommandBridge.h"
#include "lib/TrayMenu.h"
#include "remote_control/RemoteControlCommands.h"
#include "support/BusyLoad.h"
#include "support/ClientFixture.h"
#include "support/PageApp.h"
#include "support/RemoteTyping.h"
#include "support/Subprocess.h"
#include "support/TinyHttpServer.h"
#include "support/WindowManager.h"

// Last: X11's macros clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include "KeyNames.h"
#include "X11Capture.h"

namespace {

using namespace std::chrono_literals;
using app_lib::remote_control::NativeInputInjector;
using testing_support::wait_until;

constexpr auto kEventLimit = 5s;

// A plain GTK window that records what reaches it, as text: "motion 50,60", "press 8 50,60",
// "release 8", "scroll down", "key a", "key Pause". Main thread; the record is read anywhere.
class Receiver {
  public:
    Receiver(int x, int y, int width, int height) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Remote control receiver");
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        gtk_window_move(GTK_WINDOW(window_), x, y);
        gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                           GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                           GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
        connect(
            "motion-notify-event", +[](GtkWidget*, GdkEventMotion* e, Receiver* self) -> gboolean {
                self->add("motion " + std::to_string(int(e->x)) + "," + std::to_string(int(e->y)));
                return TRUE;
            });
        connect(
            "button-press-event", +[](GtkWidget*, GdkEventButton* e, Receiver* self) -> gboolean {
                if (e->type == GDK_BUTTON_PRESS)
                    self->add("press " + std::to_string(e->button) + " " +
                              std::to_string(int(e->x)) + "," + std::to_string(int(e->y)));
                return TRUE;
            });
        connect(
            "button-release-event", +[](GtkWidget*, GdkEventButton* e, Receiver* self) -> gboolean {
                self->add("release " + std::to_string(e->button));
                return TRUE;
            });
        connect(
            "scroll-event", +[](GtkWidget*, GdkEventScroll* e, Receiver* self) -> gboolean {
                static const char* kNames[] = {"up", "down", "left", "right", "smooth"};
                self->add(std::string("scroll ") + kNames[e->direction]);
                return TRUE;
            });
        connect(
            "key-press-event", +[](GtkWidget*, GdkEventKey* e, Receiver* self) -> gboolean {
                self->add("key " + describe(e->keyval));
                return TRUE;
            });
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    ~Receiver() { gtk_widget_destroy(window_); }

    [[nodiscard]] std::vector<std::string> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        events_.clear();
    }
    // The window's origin on the root, once mapped; main thread.
    [[nodiscard]] std::optional<std::pair<int, int>> origin() const {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk || !gtk_widget_get_mapped(window_)) return std::nullopt;
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        return std::pair(x, y);
    }
    // Whether the window has the keyboard focus; asks for it when not. Main thread.
    [[nodiscard]] bool focused() const {
        if (gtk_window_is_active(GTK_WINDOW(window_))) return true;
        if (GdkWindow* gdk = gtk_widget_get_window(window_))
            gdk_window_focus(gdk, GDK_CURRENT_TIME);
        return false;
    }

  private:
    template <typename F>
    void connect(const char* signal, F handler) {
        g_signal_connect(window_, signal, G_CALLBACK(handler), this);
    }
    static std::string describe(guint keyval) {
        if (gunichar c = gdk_keyval_to_unicode(keyval); c >= 0x20) {
            char utf8[8] = {};
            g_unichar_to_utf8(c, utf8);
            return utf8;
        }
        const char* name = gdk_keyval_name(keyval);
        return name ? name : "?";
    }
    void add(std::string event) {
        std::lock_guard guard(mutex_);
        events_.push_back(std::move(event));
    }

    GtkWidget* window_;
    mutable std::mutex mutex_;  // guards events_
    std::vector<std::string> events_;
};

// Whether any key or pointer button is down on the X server.
struct HeldOnServer {
    bool keys = false, buttons = false;
};
HeldOnServer held_on_server() {
    HeldOnServer held;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return {true, true};
    char keys[32];
    XQueryKeymap(d, keys);
    for (char byte : keys) held.keys = held.keys || byte != 0;
    Window root_return, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    held.buttons =
        (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
    XCloseDisplay(d);
    return held;
}

// The whole keyboard map, as every client reads it.
std::vector<KeySym> keyboard_map() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return {};
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map =
        XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    std::vector<KeySym> out(map, map + (max_code - min_code + 1) * per_code);
    XFree(map);
    XCloseDisplay(d);
    return out;
}

// How many key codes have other symbols in `after` than in `before` (whole keyboard maps).
std::size_t changed_key_codes(const std::vector<KeySym>& before, const std::vector<KeySym>& after) {
    Display* d = XOpenDisplay(nullptr);
    if (!d || before.size() != after.size()) return 0;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    XCloseDisplay(d);
    const std::size_t per_code = before.size() / static_cast<std::size_t>(max_code - min_code + 1);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size(); i += per_code)
        changed +=
            !std::equal(before.begin() + i, before.begin() + i + per_code, after.begin() + i);
    return changed;
}

// Whether the key of `sym` is down on the X server.
bool key_down(KeySym sym) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    char keys[32];
    XQueryKeymap(d, keys);
    const KeyCode code = XKeysymToKeycode(d, sym);
    XCloseDisplay(d);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

// Pumps the GTK main loop on this thread until `condition` holds or `limit` passes.
template <typename F>
bool pump_until(F condition, std::chrono::milliseconds limit = kEventLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs `fn` on a thread of its own while this thread serves the GTK main loop, as a receiver
// in another process would go on reading its events; answers what fn answers.
template <typename F>
auto while_pumping(F fn) {
    std::atomic<bool> done{false};
    decltype(fn()) result;
    std::thread worker([&] {
        result = fn();
        done = true;
    });
    pump_until([&] { return done.load(); }, 60s);
    worker.join();
    return result;
}

bool contains(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// Puts the pointer back where it was: other tests capture the screen with the cursor on it.
class InjectorOnX : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
    void SetUp() override {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return;
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &pointer_x_, &pointer_y_, &wx, &wy,
                      &mask);
        XCloseDisplay(d);
    }
    void TearDown() override {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return;
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, pointer_x_, pointer_y_);
        XCloseDisplay(d);
    }

    int pointer_x_ = 0, pointer_y_ = 0;
};

TEST_F(InjectorOnX, PointerButtonsWheelKeysAndTextAreReadBackInAWindow) {
    Receiver receiver(100, 100, 400, 300);
    std::optional<std::pair<int, int>> origin;
    ASSERT_TRUE(pump_until([&] { return (origin = receiver.origin()) && receiver.focused(); }));
    auto injector = NativeInputInjector::create();
    ASSERT_TRUE(injector) << injector.error().text;
    auto& inject = **injector;
    const auto [ox, oy] = *origin;

    // The pointer and the five buttons, each pressed where the pointer is sent.
    ASSERT_TRUE(inject.mouse_move(ox + 50, oy + 60));
    ASSERT_TRUE(pump_until([&] { return contains(receiver.events(), "motion 50,60"); }));
    const std::pair<const char*, int> buttons[] = {
        {"left", 1}, {"middle", 2}, {"right", 3}, {"back", 8}, {"forward", 9}};
    int x = 10;
    for (const auto& [name, number] : buttons) {
        x += 20;
        ASSERT_TRUE(inject.mouse_button(name, true, ox + x, oy + 70));
        ASSERT_TRUE(inject.mouse_button(name, false, ox + x, oy + 70));
        const std::string press =
            "press " + std::to_string(number) + " " + std::to_string(x) + ",70";
        EXPECT_TRUE(pump_until([&] {
            auto e = receiver.events();
            return contains(e, press) && contains(e, "release " + std::to_string(number));
        })) << name;
    }

    // The wheel: whole steps, vertical first.
    receiver.clear();
    ASSERT_TRUE(inject.scroll(-1.5, 2.9));
    ASSERT_TRUE(pump_until([&] { return receiver.events().size() >= 3; }));
    std::vector<std::string> scrolls;
    for (const auto& e : receiver.events())
        if (e.starts_with("scroll")) scrolls.push_back(e);
    EXPECT_EQ(scrolls, (std::vector<std::string>{"scroll down", "scroll down", "scroll left"}));

    // Keys by code, a character's key, Pause, and text in several scripts.
    receiver.clear();
    const std::pair<const char*, const char*> keys[] = {{"KeyA", "a"},
                                                        {"Digit7", "7"},
                                                        {"ArrowUp", "Up"},
                                                        {"F5", "F5"},
                                                        {"NumpadComma", ","},
                                                        {"Pause", "Pause"},
                                                        {"ControlRight", "Control_R"},
                                                        {"Enter", "Return"}};
    std::vector<std::string> expected;
    for (const auto& [code, seen] : keys) {
        ASSERT_TRUE(inject.key(code, true)) << code;
        ASSERT_TRUE(inject.key(code, false)) << code;
        expected.push_back(std::string("key ") + seen);
    }
    // Typed text is read by the receiver while more is typed, as another process would.
    for (const char* text : {"ж", "Ы", "語", "é", "Ω", "😀", "q", "Q"}) {
        ASSERT_TRUE(while_pumping([&] { return inject.text(text); })) << text;
        expected.push_back(std::string("key ") + text);
    }
    // A sentence typed one character per press at the highest rate the page may send: more
    // distinct characters than there are spare keys, so most wait for a key to come free. The
    // key pressed after them, and the end of typing, wait their turn behind them.
    const std::string sentence = "Съешь же ещё этих мягких французских булок 你好世界";
    ASSERT_TRUE(while_pumping([&] {
        for (const auto& c : testing_support::utf8_characters(sentence)) {
            if (!inject.text(c)) return false;
            std::this_thread::sleep_for(10ms);
        }
        return inject.key("Enter", true) && inject.key("Enter", false) &&
               inject.restore_keyboard_map();
    }));
    std::string typed;
    ASSERT_TRUE(pump_until(
        [&] {
            auto events = receiver.events();
            if (events.size() < expected.size()) return false;
            typed.clear();
            for (std::size_t i = expected.size(); i < events.size(); ++i)
                typed += events[i].substr(4);
            return typed.size() >= sentence.size() + 6;
        },
        20s))
        << typed;
    auto events = receiver.events();
    events.resize(expected.size());
    EXPECT_EQ(events, expected);
    EXPECT_EQ(typed, sentence + "Return");

    EXPECT_EQ(inject.key("Fn", true).error().text, "нет маппинга для клавиши: Fn");
    const auto held = held_on_server();
    EXPECT_FALSE(held.keys || held.buttons);
}

// Each scan code a key press may send finds its key on the server's keyboard (by the key's XKB
// name), a key of its own, with the symbol that key has in the test display's layout (F19 and
// F24 have none there).
TEST(ScanCodeKeys, EveryScanCodeTheClientSendsIsItsOwnKeyOfTheServersKeyboard) {
    const std::pair<std::uint8_t, std::string> expected[] = {
        {0x01, "Escape"},
        {0x02, "1"},
        {0x03, "2"},
        {0x04, "3"},
        {0x05, "4"},
        {0x06, "5"},
        {0x07, "6"},
        {0x08, "7"},
        {0x09, "8"},
        {0x0A, "9"},
        {0x0B, "0"},
        {0x0C, "minus"},
        {0x0D, "equal"},
        {0x0E, "BackSpace"},
        {0x0F, "Tab"},
        {0x10, "q"},
        {0x11, "w"},
        {0x12, "e"},
        {0x13, "r"},
        {0x14, "t"},
        {0x15, "y"},
        {0x16, "u"},
        {0x17, "i"},
        {0x18, "o"},
        {0x19, "p"},
        {0x1A, "bracketleft"},
        {0x1B, "bracketright"},
        {0x1C, "Return"},
        {0x1D, "Control_L"},
        {0x1E, "a"},
        {0x1F, "s"},
        {0x20, "d"},
        {0x21, "f"},
        {0x22, "g"},
        {0x23, "h"},
        {0x24, "j"},
        {0x25, "k"},
        {0x26, "l"},
        {0x27, "semicolon"},
        {0x28, "apostrophe"},
        {0x29, "grave"},
        {0x2A, "Shift_L"},
        {0x2B, "backslash"},
        {0x2C, "z"},
        {0x2D, "x"},
        {0x2E, "c"},
        {0x2F, "v"},
        {0x30, "b"},
        {0x31, "n"},
        {0x32, "m"},
        {0x33, "comma"},
        {0x34, "period"},
        {0x35, "slash"},
        {0x36, "Shift_R"},
        {0x37, "KP_Multiply"},
        {0x38, "Alt_L"},
        {0x39, "space"},
        {0x3A, "Caps_Lock"},
        {0x3B, "F1"},
        {0x3C, "F2"},
        {0x3D, "F3"},
        {0x3E, "F4"},
        {0x3F, "F5"},
        {0x40, "F6"},
        {0x41, "F7"},
        {0x42, "F8"},
        {0x43, "F9"},
        {0x44, "F10"},
        {0x45, "Num_Lock"},
        {0x46, "Scroll_Lock"},
        {0x47, "KP_Home"},
        {0x48, "KP_Up"},
        {0x49, "KP_Prior"},
        {0x4A, "KP_Subtract"},
        {0x4B, "KP_Left"},
        {0x4C, "KP_Begin"},
        {0x4D, "KP_Right"},
        {0x4E, "KP_Add"},
        {0x4F, "KP_End"},
        {0x50, "KP_Down"},
        {0x51, "KP_Next"},
        {0x52, "KP_Insert"},
        {0x53, "KP_Delete"},
        {0x56, "less"},
        {0x57, "F11"},
        {0x58, "F12"},
        {0x64, "XF86Tools"},
        {0x65, "XF86Launch5"},
        {0x66, "XF86Launch6"},
        {0x67, "XF86Launch7"},
        {0x68, "XF86Launch8"},
        {0x69, "XF86Launch9"},
        {0x6A, ""},
        {0x6B, "XF86AudioMicMute"},
        {0x6C, "XF86TouchpadToggle"},
        {0x6D, "XF86TouchpadOn"},
        {0x6E, "XF86TouchpadOff"},
        {0x76, ""},
        {0x90, "XF86AudioPrev"},
        {0x99, "XF86AudioNext"},
        {0x9C, "KP_Enter"},
        {0x9D, "Control_R"},
        {0xA0, "XF86AudioMute"},
        {0xA2, "XF86AudioPlay"},
        {0xAE, "XF86AudioLowerVolume"},
        {0xB0, "XF86AudioRaiseVolume"},
        {0xB5, "KP_Divide"},
        {0xB7, "Print"},
        {0xB8, "Alt_R"},
        {0xC7, "Home"},
        {0xC8, "Up"},
        {0xC9, "Prior"},
        {0xCB, "Left"},
        {0xCD, "Right"},
        {0xCF, "End"},
        {0xD0, "Down"},
        {0xD1, "Next"},
        {0xD2, "Insert"},
        {0xD3, "Delete"},
        {0xDB, "Super_L"},
        {0xDC, "Super_R"},
        {0xDD, "Menu"},
    };
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const auto table = platform::linux_x11::scan_code_table(d);
    std::set<std::uint8_t> listed;
    std::set<KeyCode> keys;
    for (const auto& [scan, symbol] : expected) {
        SCOPED_TRACE(::testing::Message() << std::hex << "scan code 0x" << int(scan));
        listed.insert(scan);
        const KeyCode key = table[scan];
        ASSERT_NE(key, 0);
        EXPECT_TRUE(keys.insert(key).second) << "key code " << int(key) << " taken twice";
        const KeySym sym = XkbKeycodeToKeysym(d, key, 0, 0);
        EXPECT_EQ(sym == NoSymbol ? "" : XKeysymToString(sym), symbol);
    }
    for (const auto& [scan, name] : platform::linux_x11::scan_names())
        EXPECT_TRUE(listed.contains(scan)) << name << " is missing from the cases";
    XCloseDisplay(d);
}

// X requests carry 16-bit coordinates: a farther position stops at the screen's edge rather
// than wrapping round (66000 would land at 464). A wheel event larger than the back end turns
// is refused whole.
TEST_F(InjectorOnX, APointerBeyondTheRequestRangeStopsAtTheEdgeAndAnOversizedWheelIsRefused) {
    auto injector = NativeInputInjector::create();
    ASSERT_TRUE(injector) << injector.error().text;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int width = DisplayWidth(d, DefaultScreen(d)),
              height = DisplayHeight(d, DefaultScreen(d));
    auto pointer = [&] {
        Window root, child;
        int x = 0, y = 0, wx, wy;
        unsigned mask;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
        return std::pair(x, y);
    };
    const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
        {{66000, 70000}, {width - 1, height - 1}},
        {{2147483647, 10}, {width - 1, 10}},
        {{-70000, 20}, {0, 20}},
        {{30, -2147483647 - 1}, {30, 0}},
    };
    for (const auto& [sent, seen] : cases) {
        ASSERT_TRUE((*injector)->mouse_move(sent.first, sent.second));
        EXPECT_TRUE(wait_until([&] { return pointer() == seen; }, kEventLimit))
            << sent.first << "," << sent.second << " landed at " << pointer().first << ","
            << pointer().second;
    }
    XCloseDisplay(d);
    EXPECT_EQ((*injector)->scroll(0, 101).error().text,
              "the wheel turns at most 100 steps in one event, not 101");
    EXPECT_EQ((*injector)->scroll(-250, 0).error().text,
              "the wheel turns at most 100 steps in one event, not 250");
}

// The server keeps holding what a client it lost had pressed, and the characters it typed: the
// call that meets the loss fails, a new connection lets go of what was held and gives the typed
// characters' keys back, and the calls after it are served again.
TEST_F(InjectorOnX, ALostConnectionLetsGoOfWhatItHeldAndIsReplaced) {
#if !TAVRIX_TEST_HOOKS
    GTEST_SKIP() << "needs the test-only hooks";
#else
    const auto map_before = keyboard_map();
    auto injector = NativeInputInjector::create();
    ASSERT_TRUE(injector) << injector.error().text;
    ASSERT_TRUE((*injector)->key("ShiftLeft", true));
    ASSERT_TRUE(key_down(XK_Shift_L));
    ASSERT_TRUE((*injector)->text("ж"));
    platform::linux_x11::cut_connections_for_testing("input");
    auto met = (*injector)->key("KeyA", true);
    ASSERT_FALSE(met);
    EXPECT_EQ(met.error().text, "the X connection for input is lost");
    EXPECT_FALSE(held_on_server().keys);
    ASSERT_TRUE((*injector)->key("ShiftRight", true));
    EXPECT_TRUE(key_down(XK_Shift_R));
    ASSERT_TRUE((*injector)->key("ShiftRight", false));
    // The typed character keeps its key for its readers a while, then the key is free again.
    EXPECT_TRUE(wait_until([&] { return keyboard_map() == map_before; }, 10s));
#endif
}

// Another client may rewrite the keyboard map while characters stay on their keys (a new
// keyboard layout): a character whose key was cleared is put on a key again, and a key code
// that was given a symbol of its own is left alone.
TEST_F(InjectorOnX, TypingFollowsTheKeyboardMapAsOtherClientsChangeIt) {
    const auto map_before = keyboard_map();
    const KeySym zhe = 0x1000000 + 0x436;  // ж
    auto injector = NativeInputInjector::create();
    ASSERT_TRUE(injector) << injector.error().text;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    const auto key_of_zhe = [&] {
        const auto map = keyboard_map();
        const std::size_t per_code = map.size() / static_cast<std::size_t>(max_code - min_code + 1);
        for (std::size_t i = 0; i < map.size(); i += per_code)
            if (map[i] == zhe) return static_cast<KeyCode>(min_code + i / per_code);
        return KeyCode{0};
    };
    const auto set_key = [&](KeyCode key, KeySym sym) {
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(d, key, 2, syms, 1);
        XSync(d, False);
    };

    ASSERT_TRUE((*injector)->text("ж"));
    KeyCode key = 0;
    ASSERT_TRUE(wait_until([&] { return (key = key_of_zhe()) != 0; }, kEventLimit));
    set_key(key, NoSymbol);
    ASSERT_TRUE((*injector)->text("ж"));
    EXPECT_TRUE(wait_until([&] { return (key = key_of_zhe()) != 0; }, kEventLimit))
        << "a cleared key is not typed on as if it still had its character";

    set_key(key, XK_F20);
    EXPECT_TRUE((*injector)->text("ж"));  // the key is cleared below whatever happens
    KeyCode other = 0;
    EXPECT_TRUE(wait_until([&] { return (other = key_of_zhe()) != 0; }, kEventLimit));
    EXPECT_NE(other, key);
    EXPECT_EQ(XkbKeycodeToKeysym(d, key, 0, 0), XK_F20) << "a key of the layout is left alone";

    set_key(key, NoSymbol);
    XCloseDisplay(d);
    injector->reset();
    EXPECT_EQ(keyboard_map(), map_before);
}

// The names of the root window's properties that start with `prefix`.
std::vector<std::string> root_properties(std::string_view prefix) {
    std::vector<std::string> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    int count = 0;
    Atom* atoms = XListProperties(d, DefaultRootWindow(d), &count);
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(d, atoms[i]);
        if (name && std::string_view(name).starts_with(prefix)) out.emplace_back(name);
        if (name) XFree(name);
    }
    if (atoms) XFree(atoms);
    XCloseDisplay(d);
    return out;
}

// What it holds and typed is marked on the display while it does (for the next client, should
// this one crash), and no mark is left once it has given everything back.
TEST_F(InjectorOnX, DestroyingTheInjectorLetsGoOfWhatItHoldsAndOfTheTypedCharacters) {
    const auto map_before = keyboard_map();
    const auto marks_before = root_properties("_TAVRIX_TYPING_");
    {
        auto injector = NativeInputInjector::create();
        ASSERT_TRUE(injector) << injector.error().text;
        ASSERT_TRUE((*injector)->key("ShiftLeft", true));
        ASSERT_TRUE((*injector)->mouse_button("left", true, 5, 5));
        ASSERT_TRUE((*injector)->text("漢"));
        const auto held = held_on_server();
        ASSERT_TRUE(held.keys && held.buttons);
        ASSERT_NE(keyboard_map(), map_before);
        EXPECT_EQ(root_properties("_TAVRIX_TYPING_").size(), marks_before.size() + 1);
    }
    const auto held = held_on_server();
    EXPECT_FALSE(held.keys || held.buttons);
    EXPECT_EQ(keyboard_map(), map_before);
    EXPECT_EQ(root_properties("_TAVRIX_TYPING_"), marks_before);
}

// The characters of the receiver's key events from `first` on, as one text.
std::string typed_text(const Receiver& receiver, std::size_t first = 0) {
    std::string typed;
    const auto events = receiver.events();
    for (std::size_t i = first; i < events.size(); ++i)
        if (events[i].starts_with("key ")) typed += events[i].substr(4);
    return typed;
}

// Types each character of `text` as a press of its own, `gap` apart; answers the failures.
std::size_t type_slowly(NativeInputInjector& inject, const std::string& text,
                        std::chrono::milliseconds gap) {
    std::size_t failed = 0;
    for (const auto& c : testing_support::utf8_characters(text)) {
        failed += !inject.text(c);
        std::this_thread::sleep_for(gap);
    }
    return failed;
}

std::string utf8_of(char32_t first, std::size_t n) {
    std::string out;
    for (char32_t c = first; c < first + n; ++c) {
        char buffer[8] = {};
        g_unichar_to_utf8(static_cast<gunichar>(c), buffer);
        out += buffer;
    }
    return out;
}

// Switches Caps Lock on or off as the user's key does, and says whether it is on.
void set_caps_lock(bool on) {
    Display* d = XOpenDisplay(nullptr);
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(d, False);
    XCloseDisplay(d);
}
bool caps_lock_on() {
    Display* d = XOpenDisplay(nullptr);
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    XCloseDisplay(d);
    return (state.locked_mods & LockMask) != 0;
}

// A receiver applies Caps Lock itself (GTK upper-cases a letter's symbol when the event's state
// holds Lock): with the user's Caps Lock on, remote text still arrives as sent, in every script,
// and Caps Lock is on after it.
TEST_F(InjectorOnX, TextArrivesAsSentWithCapsLockOn) {
    Receiver receiver(100, 100, 400, 300);
    ASSERT_TRUE(pump_until([&] { return receiver.origin() && receiver.focused(); }));
    auto injector = NativeInputInjector::create();
    ASSERT_TRUE(injector) << injector.error().text;
    set_caps_lock(true);
    struct CapsOff {
        ~CapsOff() { set_caps_lock(false); }
    } caps_off;
    const std::string text = "žluťoučký kůň ÚPĚL, съешь ЕЩЁ, ωμέγα ΣΊΓΜΑ, ß xyz 9 你好";
    ASSERT_EQ(while_pumping([&] { return type_slowly(**injector, text, 5ms); }), 0u);
    ASSERT_TRUE((*injector)->key("KeyQ", true) && (*injector)->key("KeyQ", false));
    std::string typed;
    pump_until([&] { return (typed = typed_text(receiver)).size() >= text.size() + 1; }, 20s);
    EXPECT_EQ(typed, text + "Q") << "a key of the layout follows Caps Lock as ever";
    EXPECT_TRUE(caps_lock_on());
}

// Counts the changes of the keyboard map (the requests that made them) that every client of the
// display is told of.
class MapChanges {
  public:
    MapChanges() : display_(XOpenDisplay(nullptr)) {
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor);
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        XSync(display_, False);
    }
    ~MapChanges() { XCloseDisplay(display_); }
    // The changes told of since the last call, once the map holds what `done` wants.
    template <typename F>
    int since_last(F done) {
        wait_until(done, kEventLimit);
        XSync(display_, False);
        // The server tells of a change once for each keyboard device, and some devices twice:
        // the device told least often counts each request once.
        std::map<unsigned, int> by_device;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            const auto& xkb = reinterpret_cast<XkbEvent&>(event).any;
            if (event.type == xkb_event_ && xkb.xkb_type == XkbMapNotify) ++by_device[xkb.device];
        }
        int n = by_device.empty() ? 0 : INT_MAX;
        for (const auto& [device, count] : by_device) n = std::min(n, count);
        return n;
    }

  private:
    Display* display_;
    int xkb_event_ = 0;
};

// Whether the keyboard map holds a key of every character of `text`.
bool on_keys(const std::string& text) {
    const auto map = keyboard_map();
    for (const auto& c : testing_support::utf8_characters(text))
        if (std::find(map.begin(), map.end(), 0x1000000 + g_utf8_get_char(c.c_str())) == map.end())
            return false;
    return true;
}

// Every change of the map makes every client read it again: the new characters of one text go
// on in one change, and a character already on a key is typed on it again.
TEST_F(InjectorOnX, RepeatedCharactersReuseTheirKeysAndNewOnesGoOnInOneChange) {
    const auto map_before = keyboard_map();
    MapChanges changes;
    auto injector = NativeInputInjector::create();
    ASSERT_TRUE(injector) << injector.error().text;
    const std::string letters = "жзийклмн";
    ASSERT_TRUE((*injector)->text(letters));
    EXPECT_EQ(changes.since_last([&] { return on_keys(letters); }), 1);
    ASSERT_EQ(type_slowly(**injector, letters + "ннннжжжж" + letters, 2ms), 0u);
    ASSERT_TRUE((*injector)->restore_keyboard_map());
    EXPECT_EQ(changes.since_last([&] { return keyboard_map() == map_before; }), 1)
        << "repeated characters changed the map";
}

// Two clients type at once on one display: neither writes a key code the other holds, neither
// takes every free one, and every character of both arrives right.
TEST_F(InjectorOnX, TwoClientsTypingAtOnceShareTheSpareKeys) {
    const auto map_before = keyboard_map();
    Receiver receiver(100, 100, 400, 300);
    ASSERT_TRUE(pump_until([&] { return receiver.origin() && receiver.focused(); }));
    auto first = NativeInputInjector::create();
    auto second = NativeInputInjector::create();
    ASSERT_TRUE(first && second);
    const std::string ideographs = utf8_of(0x4E00, 40), syllables = utf8_of(0xAC00, 40);
    const auto failed = while_pumping([&] {
        auto other =
            std::async(std::launch::async, [&] { return type_slowly(**second, syllables, 7ms); });
        const std::size_t failed = type_slowly(**first, ideographs, 5ms) + other.get();
        (void)(*first)->restore_keyboard_map();
        (void)(*second)->restore_keyboard_map();
        return failed;
    });
    EXPECT_EQ(failed, 0u) << "a client found no spare key code";
    std::string typed;
    pump_until([&] { return (typed = typed_text(receiver)).size() >= 2 * ideographs.size(); }, 40s);
    std::string typed_ideographs, typed_syllables;
    for (const auto& c : testing_support::utf8_characters(typed))
        (g_utf8_get_char(c.c_str()) >= 0xAC00 ? typed_syllables : typed_ideographs) += c;
    EXPECT_EQ(typed_ideographs, ideographs);
    EXPECT_EQ(typed_syllables, syllables);
    first->reset();
    second->reset();
    EXPECT_EQ(keyboard_map(), map_before);
}

// Anyone may write a mark. Ones that name keys of the layout with their own symbols, and a key
// the user holds, take none of them away, whether or not they name an owner.
TEST_F(InjectorOnX, AForgedMarkLeavesTheUsersKeysAlone) {
    const auto map_before = keyboard_map();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    XTestFakeKeyEvent(d, shift, True, CurrentTime);  // the user holds Shift
    XSync(d, False);
    const Atom forged = XInternAtom(d, "_TAVRIX_TYPING_00000000000F0A6E", False);
    for (const bool names_owner : {false, true}) {
        SCOPED_TRACE(names_owner ? "naming an owner" : "naming none");
        std::vector<unsigned long> values;
        if (names_owner) values.insert(values.end(), {3ul << 8, 0x00E00001ul});
        for (KeySym sym : {XK_Escape, XK_BackSpace, XK_Return, XK_Control_L, XK_Shift_L, XK_space,
                           XK_Left, XK_Up, XK_Right, XK_Down, XK_Delete})
            values.insert(values.end(),
                          {XKeysymToKeycode(d, sym), static_cast<unsigned long>(sym)});
        values.insert(values.end(), {1ul << 8 | shift, 0});
        XChangeProperty(d, DefaultRootWindow(d), forged, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
        XSync(d, False);
        auto injector = NativeInputInjector::create();
        ASSERT_TRUE(injector) << injector.error().text;
        ASSERT_TRUE((*injector)->text("ж"));
        injector->reset();
        EXPECT_EQ(keyboard_map(), map_before);
        EXPECT_TRUE(key_down(XK_Shift_L));
    }
    XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XDeleteProperty(d, DefaultRootWindow(d), forged);
    XSync(d, False);
    XCloseDisplay(d);
}

// ---- The frame -------------------------------------------------------------------------------

struct XRect {
    int x, y;
    unsigned width, height;
    friend bool operator==(const XRect&, const XRect&) = default;
};
std::ostream& operator<<(std::ostream& out, const XRect& r) {
    return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

// Looks at windows from outside, as another client would.
class XInspector {
  public:
    XInspector() : d_(XOpenDisplay(nullptr)) {}
    ~XInspector() {
        if (d_) XCloseDisplay(d_);
    }
    XRect rect(Window w) const {
        Window root, child;
        int x, y, rx, ry;
        unsigned width, height, border, depth;
        XGetGeometry(d_, w, &root, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(d_, w, root, 0, 0, &rx, &ry, &child);
        return {rx, ry, width, height};
    }
    std::vector<std::string> net_wm_state(Window w) const {
        std::vector<std::string> out;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), 0, 64, False,
                               XA_ATOM, &type, &format, &count, &after, &data) == Success &&
            data) {
            auto* atoms = reinterpret_cast<Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(d_, atoms[i]);
                out.emplace_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return out;
    }
    int input_shape_rectangles(Window w) const {
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(d_, w, ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }
    // The index of w's top-level ancestor (its window manager frame) among the root's
    // children, bottom first.
    int stacking_index(Window w) const {
        Window root = DefaultRootWindow(d_), parent, *children = nullptr;
        unsigned n = 0;
        Window top = w;
        for (;;) {
            Window r;
            if (!XQueryTree(d_, top, &r, &parent, &children, &n)) return -1;
            if (children) XFree(children);
            if (parent == root) break;
            top = parent;
        }
        XQueryTree(d_, root, &root, &parent, &children, &n);
        int index = -1;
        for (unsigned i = 0; i < n; ++i)
            if (children[i] == top) index = static_cast<int>(i);
        if (children) XFree(children);
        return index;
    }
    Window focus() const {
        Window w;
        int revert;
        XGetInputFocus(d_, &w, &revert);
        return w;
    }

  private:
    Display* d_;
};

bool has(const std::vector<std::string>& list, const char* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(InjectorOnX, TheFrameLiesAlongTheEdgesAboveTheOtherWindowsAndLetsClicksThrough) {
    auto context = testing_support::page_app_context(
        "test.remote-frame", {{"/index.html", "<!doctype html><html><body></body></html>"}});
    ASSERT_TRUE(context) << context.error().text;
    auto& main = context->config.windows.front();
    main.x = 1100, main.y = 750, main.width = 400, main.height = 300;  // clear of the receiver

    atrium::Builder builder;
    builder.invoke_handler(app_lib::invoke_handler);
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().text;
    auto handle = app->handle();

    auto on_main = [&](auto fn) { return handle.run_on_main_and_wait(fn); };
    std::unique_ptr<Receiver> receiver;  // created and destroyed on the main thread
    auto check = [&] {
        // A receiver under the frame's top edge, then the frame over (200, 200, 600, 400).
        on_main([&] { receiver = std::make_unique<Receiver>(100, 100, 800, 600); });
        ASSERT_TRUE(wait_until(
            [&] { return on_main([&] { return receiver->origin().has_value(); }); }, kEventLimit))
            << "the receiver was not mapped";
        auto shown = on_main([&] {
            return app_lib::remote_control::remote_control_show_frame(handle, 200, 200, 600, 400);
        });
        EXPECT_TRUE(shown) << (shown ? "" : shown.error().text);
        // What the window manager makes of the windows takes a moment.
        std::this_thread::sleep_for(500ms);

        XInspector x;
        const auto sides = app_lib::remote_control::frame_sides(200, 200, 600, 400);
        const auto main_window = handle.get_webview_window("main");
        const Window main_id = main_window ? main_window->native_handle().value_or(0) : 0;
        for (const auto& side : sides) {
            SCOPED_TRACE(std::string(side.label));
            auto window = handle.get_webview_window(side.label);
            ASSERT_NE(window, nullptr);
            const Window id = window->native_handle().value_or(0);
            ASSERT_NE(id, 0u);
            EXPECT_TRUE(wait_until(
                [&] {
                    return x.rect(id) == XRect{side.x, side.y, side.width, side.height};
                },
                kEventLimit))
                << x.rect(id);
            const auto state = x.net_wm_state(id);
            EXPECT_TRUE(has(state, "_NET_WM_STATE_ABOVE"));
            EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR"));
            EXPECT_EQ(x.input_shape_rectangles(id), 0);
            EXPECT_GT(x.stacking_index(id), x.stacking_index(main_id));
            EXPECT_NE(x.focus(), id);
        }

        // A click on the top edge reaches the receiver below it.
        auto injector = NativeInputInjector::create();
        ASSERT_TRUE(injector);
        const auto origin = on_main([&] { return *receiver->origin(); });
        on_main([&] { receiver->clear(); });
        ASSERT_TRUE((*injector)->mouse_button("left", true, 300, 201));
        ASSERT_TRUE((*injector)->mouse_button("left", false, 300, 201));
        const std::string expected = "press 1 " + std::to_string(300 - origin.first) + "," +
                                     std::to_string(201 - origin.second);
        EXPECT_TRUE(wait_until([&] { return contains(receiver->events(), expected); }, kEventLimit))
            << ::testing::PrintToString(receiver->events());

        on_main([&] { app_lib::remote_control::remote_control_hide_frame(handle); });
        for (const auto& side : sides) EXPECT_EQ(handle.get_webview_window(side.label), nullptr);
    };
    std::thread script([&] {
        check();
        on_main([&] { receiver.reset(); });
        handle.exit(0);
    });
    auto code = testing_support::run_with_limit(*app);
    script.join();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

// ---- Typing into a web view ---------------------------------------------------------------

// What the typing page reported, and the longest that work posted to the main loop waited
// meanwhile.
struct OwnPageTyping {
    atrium::Json report;  // not an object when the page never reported
    std::size_t busy_loops = 0;
    std::chrono::milliseconds longest_main_loop_wait{0};
};

// Types `text` through the typing page in a web view of this process, whose main thread both
// runs the commands and reads the key events of the page's window, as the client's own page
// would: each press as soon as the one before is answered, or every `interval_ms`. With
// `probe_ms`, the page also makes a cheap call that often; with `busy`, a busy loop runs on
// every core.
OwnPageTyping type_into_own_page(const std::string& text, int interval_ms, int probe_ms,
                                 bool busy) {
    OwnPageTyping out;
    auto context = testing_support::page_app_context(
        "test.remote-typing", {{"/index.html", testing_support::kTypingPage}});
    EXPECT_TRUE(context) << context.error().text;
    auto injector = NativeInputInjector::create();
    EXPECT_TRUE(injector) << injector.error().text;
    if (!context || !injector) return out;
    auto state = std::make_shared<app_lib::RemoteControlState>(std::move(*injector));

    std::promise<void> ready;
    std::promise<atrium::Json> report;
    atrium::Builder builder;
    EXPECT_TRUE(builder.manage(state));
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "typing_ready") {
            call.responder.resolve(nullptr);
            ready.set_value();
            return true;
        }
        if (call.command == "typing_report") {
            call.responder.resolve(nullptr);
            report.set_value(std::get<atrium::Json>(call.body));
            return true;
        }
        return app_lib::invoke_handler(app, call);
    });
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app) << app.error().text;
    if (!app) return out;
    auto handle = app->handle();

    std::thread script([&] {
        if (ready.get_future().wait_for(60s) == std::future_status::ready) {
            std::optional<testing_support::BusyLoad> load;
            if (busy) out.busy_loops = load.emplace().processes();
            auto reported = report.get_future();
            (void)handle.emit(
                "typing://start",
                atrium::Json{{"text", text}, {"intervalMs", interval_ms}, {"probeMs", probe_ms}});
            // Work posted to the main loop every 10 ms meanwhile: how long the longest waited.
            auto longest = std::make_shared<std::atomic<std::int64_t>>(0);
            const auto limit = std::chrono::steady_clock::now() + 180s;
            while (reported.wait_for(10ms) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < limit) {
                handle.run_on_main_thread([posted = std::chrono::steady_clock::now(), longest] {
                    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - posted);
                    if (waited.count() > longest->load()) longest->store(waited.count());
                });
            }
            if (reported.wait_for(0s) == std::future_status::ready) out.report = reported.get();
            handle.run_on_main_and_wait([] {});  // what was posted before has run
            out.longest_main_loop_wait = std::chrono::milliseconds(longest->load());
        }
        handle.exit(0);
    });
    auto code = testing_support::run_with_limit(*app, 300s);
    script.join();
    EXPECT_TRUE(code);
    // Each change of the map had the window manager grab its keys again; on two cores it is
    // still at that for seconds, which the next test's windows would wait for.
    EXPECT_TRUE(testing_support::wait_for_window_manager(60s));
    return out;
}

// A web view reads the symbol of a typed key only when it gets round to the key event, which on
// a busy machine comes long after the press; and every character of the text that no key of the
// keyboard has takes a free key code of its own for a while, more of them than there are.
TEST(RemoteControlTyping, ATextInEveryScriptTypedAtTheHighestRateReachesAWebViewWholeUnderLoad) {
    const auto map_before = keyboard_map();
    const std::string text(testing_support::kMixedScriptText);
    const auto typed = type_into_own_page(text, 0, 0, /*busy=*/true);
    ASSERT_TRUE(typed.report.is_object()) << "the page did not get ready or did not report";

    const std::string value = typed.report["value"].get<std::string>();
    const auto lost = testing_support::characters_lost(text, value);
    std::printf(
        "typed %zu characters with %zu busy loops: %zu lost, %.0f ms, %d presses refused "
        "by the rate limit and sent again\n",
        testing_support::utf8_characters(text).size(), typed.busy_loops, lost,
        typed.report["typedMs"].get<double>(), typed.report["refused"].get<int>());
    EXPECT_EQ(typed.report["error"], "");
    EXPECT_EQ(value, text) << lost << " characters lost";
    // Control is off: every key code the typing took has its symbols back.
    EXPECT_TRUE(wait_until([&] { return keyboard_map() == map_before; }, 10s));
}

// Far more new characters than free key codes, relayed 25 ms apart into a page of this very
// process: the keys come free only a second after their presses, and meanwhile the main loop
// goes on reading the key events (a key read late would have been given a later character
// already) and serving the page's other calls. (The figures: remote_control_bench.)
TEST(RemoteControlTyping,
     DistinctCharactersTypedIntoTheOwnPageArriveInOrderWhileItsCallsStayQuick) {
    const std::string text = testing_support::distinct_ideographs(200);
    const auto typed = type_into_own_page(text, 25, 50, /*busy=*/false);
    ASSERT_TRUE(typed.report.is_object()) << "the page did not get ready or did not report";
    std::printf("typed in %.0f ms; slowest of %d calls %.0f ms; longest main-loop wait %lld ms\n",
                typed.report["typedMs"].get<double>(), typed.report["calls"].get<int>(),
                typed.report["slowestCallMs"].get<double>(),
                static_cast<long long>(typed.longest_main_loop_wait.count()));
    EXPECT_EQ(typed.report["error"], "");
    EXPECT_EQ(typed.report["value"].get<std::string>(), text);
    // Generous bounds, for a loaded machine: waits for keys on the main thread add up to seconds.
    EXPECT_LT(typed.report["slowestCallMs"].get<double>(), 1000);
    EXPECT_LT(typed.longest_main_loop_wait, 1000ms);
}

// ---- Switching control off ------------------------------------------------------------------

// Its page holds Shift and the middle button, presses COUNT different characters at the press
// limit (faster than free key codes take them, so that they queue) and then stops control as
// the event "flood://start" {how, count, x, y} says: "off" switches control off, "release"
// lets go of everything, "tray" chooses the tray's stop item; then it calls "flood_done".
constexpr const char* kFloodPage =
    R"html(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const A = window.__ATRIUM__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
A.event.listen("flood://start", async (e) => {
  const { how, count, x, y } = e.payload;
  await A.invoke("remote_control_set_enabled", { enabled: true });
  await A.invoke("remote_control_inject_key", { code: "ShiftLeft", pressed: true, key: "Shift", mods: 8 });
  await A.invoke("remote_control_inject_mouse_button", { button: "middle", pressed: true, x, y });
  for (let i = 0; i < count; ++i) {
    const key = String.fromCodePoint(0x4E00 + i);
    A.invoke("remote_control_inject_key", { code: "KeyA", pressed: true, key, mode: "char" })
      .catch(() => {});
    await sleep(10);
  }
  if (how === "off") await A.invoke("remote_control_set_enabled", { enabled: false });
  else if (how === "release") await A.invoke("remote_control_release_all");
  else await A.invoke("flood_tray_stop");
  await A.invoke("flood_done");
}).then(() => A.invoke("flood_ready"));
</script></body></html>)html";

// What came of one stop: the characters typed after it answered, and what was held 1 s later.
struct FloodStop {
    std::size_t typed_before = 0, typed_after = 0;
    HeldOnServer held_after_1s{true, true};
};

// Runs the flood page in a web view of this process, with its characters going to a receiver
// window of the same process, and stops control each way of `hows` in turn once `count`
// presses were sent.
std::vector<FloodStop> flood_and_stop(const std::vector<std::string>& hows, int count) {
    std::vector<FloodStop> out;
    auto context =
        testing_support::page_app_context("test.remote-flood", {{"/index.html", kFloodPage}});
    EXPECT_TRUE(context) << context.error().text;
    auto injector = NativeInputInjector::create();
    EXPECT_TRUE(injector) << injector.error().text;
    if (!context || !injector) return out;
    auto& main = context->config.windows.front();
    main.x = 1100, main.y = 750, main.width = 300, main.height = 200;  // clear of the receiver

    std::unique_ptr<Receiver> receiver;  // created, read and destroyed on the main thread
    const auto typed = [&] {
        std::size_t n = 0;
        for (const auto& e : receiver->events()) n += e.starts_with("key ") && e != "key Shift_L";
        return n;
    };
    std::promise<void> ready;
    std::optional<std::promise<void>> done;    // of the current case; main thread
    std::optional<std::size_t> typed_at_stop;  // main thread
    const auto stop_answered = [&] { typed_at_stop = typed(); };
    atrium::Builder builder;
    EXPECT_TRUE(
        builder.manage(std::make_shared<app_lib::RemoteControlState>(std::move(*injector))));
    builder.invoke_handler([&](atrium::AppHandle& app, atrium::Invoke& call) {
        if (call.command == "flood_ready" || call.command == "flood_done") {
            call.responder.resolve(nullptr);
            if (call.command == "flood_ready")
                ready.set_value();
            else
                done->set_value();
            return true;
        }
        if (call.command == "flood_tray_stop") {
            app_lib::on_tray_menu_event(app, atrium::MenuEvent{"stop-remote-control"});
            stop_answered();
            call.responder.resolve(nullptr);
            return true;
        }
        const bool stop = call.command == "remote_control_release_all" ||
                          (call.command == "remote_control_set_enabled" &&
                           std::get<atrium::Json>(call.body).value("enabled", true) == false);
        const bool handled = app_lib::invoke_handler(app, call);
        if (stop) stop_answered();  // the command has run: it runs on this thread at once
        return handled;
    });
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app) << app.error().text;
    if (!app) return out;
    auto handle = app->handle();
    const auto on_main = [&](auto fn) { return handle.run_on_main_and_wait(fn); };

    std::thread script([&] {
        if (ready.get_future().wait_for(60s) != std::future_status::ready) return handle.exit(0);
        on_main([&] { receiver = std::make_unique<Receiver>(100, 100, 400, 300); });
        for (const auto& how : hows) {
            std::optional<std::pair<int, int>> origin;
            EXPECT_TRUE(wait_until(
                [&] {
                    return on_main(
                        [&] { return (origin = receiver->origin()) && receiver->focused(); });
                },
                kEventLimit));
            auto finished = on_main([&] {
                receiver->clear();
                typed_at_stop.reset();
                return done.emplace().get_future();
            });
            (void)handle.emit("flood://start",
                              atrium::Json{{"how", how},
                                           {"count", count},
                                           {"x", origin ? origin->first + 200 : 300},
                                           {"y", origin ? origin->second + 150 : 250}});
            EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
            std::this_thread::sleep_for(1s);
            FloodStop stop;
            stop.held_after_1s = held_on_server();
            // The characters still on their way, until none has come for 3 s.
            std::size_t seen = on_main(typed);
            const auto limit = std::chrono::steady_clock::now() + 30s;
            for (auto quiet_since = std::chrono::steady_clock::now();
                 std::chrono::steady_clock::now() - quiet_since < 3s &&
                 std::chrono::steady_clock::now() < limit;
                 std::this_thread::sleep_for(100ms)) {
                if (const auto now = on_main(typed); now != seen) {
                    seen = now;
                    quiet_since = std::chrono::steady_clock::now();
                }
            }
            const auto before = on_main([&] { return typed_at_stop; });
            EXPECT_TRUE(before) << "control was not stopped";
            stop.typed_before = before.value_or(0);
            stop.typed_after = seen - stop.typed_before;
            out.push_back(stop);
            // What this case left held, so that the next starts clean.
            on_main([&] {
                (void)app_lib::remote_control::remote_control_release_all(
                    *handle.try_state<app_lib::RemoteControlState>());
            });
            EXPECT_TRUE(wait_until([] { return !held_on_server().keys; }, 30s));
        }
        on_main([&] { receiver.reset(); });
        handle.exit(0);
    });
    auto code = testing_support::run_with_limit(*app, 300s);
    script.join();
    EXPECT_TRUE(code);
    EXPECT_TRUE(testing_support::wait_for_window_manager(60s));
    return out;
}

// The key codes that have no symbols: as many characters as the server may already have been
// sent in one go when control stops.
std::size_t free_key_codes() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    XCloseDisplay(d);
    const auto map = keyboard_map();
    const std::size_t per_code = map.size() / static_cast<std::size_t>(max_code - min_code + 1);
    std::size_t n = 0;
    for (std::size_t i = 0; i < map.size(); i += per_code)
        n += std::all_of(map.begin() + i, map.begin() + i + per_code,
                         [](KeySym s) { return s == NoSymbol; });
    return n;
}

// A remote participant types faster than free key codes take the characters, with Shift and a
// button held; the local user stops control. Whichever way it is stopped, what was queued is
// dropped at once and nothing stays held, however full the queue.
TEST(RemoteControlStop, SwitchingOffReleaseAllAndTheTrayItemDropWhatIsQueuedAndLetGoOfAll) {
    const auto map_before = keyboard_map();
    const std::size_t in_one_go = free_key_codes();
    const std::vector<std::string> hows = {"off", "release", "tray"};
    const auto stops = flood_and_stop(hows, 300);
    ASSERT_EQ(stops.size(), hows.size());
    for (std::size_t i = 0; i < hows.size(); ++i) {
        SCOPED_TRACE(hows[i]);
        const auto& stop = stops[i];
        std::printf(
            "stopped by \"%s\": %zu characters typed before, %zu after it answered; 1 s "
            "later keys held: %s, buttons held: %s\n",
            hows[i].c_str(), stop.typed_before, stop.typed_after,
            stop.held_after_1s.keys ? "yes" : "no", stop.held_after_1s.buttons ? "yes" : "no");
        EXPECT_GT(stop.typed_before, 0u);
        EXPECT_LE(stop.typed_after, in_one_go) << "queued characters were typed after the stop";
        EXPECT_FALSE(stop.held_after_1s.keys);
        EXPECT_FALSE(stop.held_after_1s.buttons);
    }
    EXPECT_TRUE(wait_until([&] { return keyboard_map() == map_before; }, 10s));
}

// ---- The real client -------------------------------------------------------------------------

// Its page switches control on and holds Shift down (once per browser session), then shows
// the outcome in its title; LATER_MS after that it runs LATER when that is not 0.
constexpr const char* kHoldShiftPage =
    R"html(<!doctype html><html><head><title>Tavrix</title></head><body><script>
(async () => {
  const A = window.__ATRIUM__;
  if (sessionStorage.getItem("pressed")) return;
  try {
    await A.invoke("remote_control_set_enabled", { enabled: true });
    await A.invoke("remote_control_inject_key", { code: "ShiftLeft", pressed: true, key: "Shift" });
    sessionStorage.setItem("pressed", "1");
    document.title = "Tavrix holds Shift";
    if (LATER_MS) setTimeout(() => { LATER; }, LATER_MS);
  } catch (e) {
    document.title = "Tavrix failed: " + e;
  }
})();
</script></body></html>)html";

class ClientRemoteControl : public testing_support::ClientFixture {
  protected:
    // Starts the client on the page above and waits until it holds Shift.
    std::unique_ptr<testing_support::Subprocess> start_holding_shift(
        int later_ms, const std::string& later = "") {
        std::string page = kHoldShiftPage;
        for (int i = 0; i < 2; ++i)
            page.replace(page.find("LATER_MS"), 8, std::to_string(later_ms));
        page.replace(page.find("LATER;"), 5, later);
        server_ = std::make_unique<testing_support::TinyHttpServer>(
            testing_support::TinyHttpServer::page(page));
        EXPECT_FALSE(held_on_server().keys);
        auto client =
            start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server_->url()});
        EXPECT_TRUE(wait_until([] { return key_down(XK_Shift_L); }, 45s))
            << "the page did not press its key: "
            << testing_support::shell("xdotool search --pid " + std::to_string(client->pid()) +
                                      " --name Tavrix getwindowname %@")
            << "\n"
            << client->stderr_text();
        return client;
    }

    std::unique_ptr<testing_support::TinyHttpServer> server_;
};

TEST_F(ClientRemoteControl, NoKeyStaysHeldAfterTheClientIsTerminated) {
    auto client = start_holding_shift(0);
    ASSERT_TRUE(key_down(XK_Shift_L));
    client->send_signal(SIGTERM);
    EXPECT_EQ(client->wait_for_exit(10s), 0) << client->stderr_text();
    EXPECT_FALSE(held_on_server().keys);
}

TEST_F(ClientRemoteControl, NoKeyStaysHeldOnceThePagesDocumentIsGone) {
    {
        SCOPED_TRACE("the page reloads");
        auto client = start_holding_shift(300, "location.reload()");
        EXPECT_TRUE(wait_until([] { return !key_down(XK_Shift_L); }, 10s));
        EXPECT_TRUE(client->running());
    }
    {
        SCOPED_TRACE("its web process ends");
        auto client = start_holding_shift(0);
        // The web process may run in a sandbox, so it is a descendant rather than a child.
        const auto web_processes = testing_support::shell(
            "ps -e -o pid=,ppid=,comm= | awk -v root=" + std::to_string(client->pid()) +
            " '{p[$1]=$2; c[$1]=$3} END {for (x in p) {y=x; while ((y in p) && y!=root && y>1) "
            "y=p[y]; if (y==root && c[x] ~ /^WebKitWebProces/) printf \"%s \", x}}'");
        ASSERT_FALSE(web_processes.empty());
        testing_support::shell("kill -KILL " + web_processes);
        EXPECT_TRUE(wait_until([] { return !key_down(XK_Shift_L); }, 10s));
        EXPECT_TRUE(client->running());
    }
}

// Its page switches control on and types a new character every 50 ms, more than the free key
// codes can take, so that typing waits for keys; after OFF_AFTER characters it switches control
// off and shows "Tavrix off" as its title, after RESTART_AFTER it asks for a restart (0: never),
// telling the server first: a restarted client gets a quiet page.
constexpr const char* kTypingClientPage =
    R"html(<!doctype html><html><head><title>Tavrix</title></head><body><script>
(async () => {
  const A = window.__ATRIUM__;
  await A.invoke("remote_control_set_enabled", { enabled: true });
  for (let i = 1; ; ++i) {
    if (i === OFF_AFTER) {
      await A.invoke("remote_control_set_enabled", { enabled: false });
      document.title = "Tavrix off";
      return;
    }
    if (i === RESTART_AFTER) {
      await fetch("/restarting");
      return A.invoke("plugin:process|restart", {});
    }
    const key = String.fromCodePoint(0x4E00 + i);
    A.invoke("remote_control_inject_key", { code: "KeyA", pressed: true, key, mode: "char" })
      .catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
})();
</script></body></html>)html";

// However the client ends, the keys it typed on are free again at once: the next program on the
// display finds them spare. One client a test, each of the ways below in a test of its own.
class ClientRemoteControlEnd : public ClientRemoteControl,
                               public ::testing::WithParamInterface<int> {};

TEST_P(ClientRemoteControlEnd, GivesBackTheKeyboardMapAtOnce) {
    struct Case {
        const char* name;
        int off_after = 0, restart_after = 0;
        std::vector<std::string> env;
        // Ends the client (its main window's id given); answers once the end has come.
        std::function<bool(testing_support::Subprocess&, const std::string&)> end;
    };
    const auto exits = [](testing_support::Subprocess& client) {
        return client.wait_for_exit(20s).has_value();
    };
    const auto signal = [&](int number) {
        return [=](testing_support::Subprocess& client, const std::string&) {
            client.send_signal(number);
            return exits(client);
        };
    };
    auto reloaded = std::make_shared<std::atomic<bool>>(false);  // after a restart
    const Case cases[] = {
        {"SIGTERM while typing", 0, 0, {}, signal(SIGTERM)},
        {"SIGINT while typing", 0, 0, {}, signal(SIGINT)},
        {"SIGTERM 200 ms after control was switched off",
         60,
         0,
         {},
         [&](testing_support::Subprocess& client, const std::string&) {
             EXPECT_TRUE(wait_until(
                 [&] {
                     return !testing_support::shell("xdotool search --pid " +
                                                    std::to_string(client.pid()) +
                                                    " --name '^Tavrix off$' 2>/dev/null")
                                 .empty();
                 },
                 20s));
             std::this_thread::sleep_for(200ms);
             client.send_signal(SIGTERM);
             return exits(client);
         }},
        {"restart",
         0,
         100,
         {},
         [&](testing_support::Subprocess&, const std::string&) {
             // The process image is replaced, and the new one asks for its page.
             return wait_until([&] { return reloaded->load(); }, 30s);
         }},
        {"its display connection lost (the window manager kills it)",
         0,
         0,
         {},
         [&](testing_support::Subprocess& client, const std::string& main) {
             testing_support::shell("xkill -id " + main + " >/dev/null 2>&1");
             return exits(client);
         }},
        {"quit: the main window closed with close-to-tray off",
         0,
         0,
         {"TAVRIX_CLOSE_TO_TRAY_PAYLOAD_FOR_TESTING=false"},
         [&](testing_support::Subprocess& client, const std::string& main) {
             // The window manager grabs its keys again at each change of the map that typing
             // makes, and may pass a close on late: it is asked again until the client ends.
             for (int i = 0; i < 10; ++i) {
                 if (!testing_support::close_through_window_manager(main)) return false;
                 if (client.wait_for_exit(3s)) return true;
             }
             return false;
         }},
    };
    const auto map_before = keyboard_map();
    // Each change of the map has the window manager grab its keys again, which the next test's
    // windows would wait for: whatever fails, the test ends once it has caught up.
    struct CaughtUp {
        ~CaughtUp() { EXPECT_TRUE(testing_support::wait_for_window_manager(60s)); }
    } caught_up;
    {
        const Case& c = cases[GetParam()];
        SCOPED_TRACE(c.name);
        std::string page = kTypingClientPage;
        page.replace(page.find("OFF_AFTER"), 9, std::to_string(c.off_after));
        page.replace(page.find("RESTART_AFTER"), 13, std::to_string(c.restart_after));
        auto restarting = std::make_shared<std::atomic<bool>>(false);
        server_ = std::make_unique<testing_support::TinyHttpServer>(
            [restarting, reloaded, typing = testing_support::TinyHttpServer::page(page),
             quiet = testing_support::TinyHttpServer::page("<title>Tavrix</title>")](
                const testing_support::HttpRequest& request) {
                if ((request.path == "/" || request.path == "/index.html") && restarting->load())
                    reloaded->store(true);
                if (request.path == "/restarting") restarting->store(true);
                return restarting->load() ? quiet(request) : typing(request);
            });
        auto env = c.env;
        env.push_back("TAVRIX_DEV=1");
        env.push_back("TAVRIX_DEV_URL_FOR_TESTING=" + server_->url());
        auto client = start_client(env);
        const auto main = wait_for_main(*client);
        ASSERT_FALSE(main.empty());
        // Typing has taken every free key code and waits for them.
        ASSERT_TRUE(wait_until([&] { return keyboard_map() != map_before; }, 30s))
            << client->stderr_text();
        if (c.off_after == 0) std::this_thread::sleep_for(1500ms);

        ASSERT_TRUE(c.end(*client, main)) << client->stderr_text();
        const bool clean = wait_until([&] { return keyboard_map() == map_before; }, 1s);
        std::printf("%s: %zu key codes still changed 1 s after the end\n", c.name,
                    changed_key_codes(map_before, keyboard_map()));
        EXPECT_TRUE(clean);
        client.reset();
        // Whatever failed above, the next test starts on the map as it was.
        EXPECT_TRUE(wait_until([&] { return keyboard_map() == map_before; }, 10s));
    }
}

std::string end_name(const ::testing::TestParamInfo<int>& info) {
    static constexpr const char* kNames[] = {"Sigterm", "Sigint",      "SigtermAfterSwitchingOff",
                                             "Restart", "LostDisplay", "QuitClosingMain"};
    return kNames[info.param];
}
INSTANTIATE_TEST_SUITE_P(EveryEndOfTheClient, ClientRemoteControlEnd, ::testing::Range(0, 6),
                         end_name);

// Its page switches control on, holds Shift down and types a new character every 20 ms, more
// than the free key codes take, until the client is ended.
constexpr const char* kCrashingTyperPage =
    R"html(<!doctype html><html><head><title>Tavrix</title></head><body><script>
(async () => {
  const A = window.__ATRIUM__;
  await A.invoke("remote_control_set_enabled", { enabled: true });
  await A.invoke("remote_control_inject_key", { code: "ShiftLeft", pressed: true, key: "Shift", mods: 8 });
  for (let i = 1; ; ++i) {
    const key = String.fromCodePoint(0x4E00 + i);
    A.invoke("remote_control_inject_key", { code: "KeyA", pressed: true, key, mode: "char" })
      .catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
})();
</script></body></html>)html";

// Puts the keyboard map back as `map` and lets go of Shift, as a user would with setxkbmap:
// whatever a test left behind, the next starts on a clean keyboard.
void mend_keyboard(const std::vector<KeySym>& map) {
    Display* d = keyboard_map() == map ? nullptr : XOpenDisplay(nullptr);
    if (d) {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(d, &min_code, &max_code);
        const int count = max_code - min_code + 1;
        XChangeKeyboardMapping(d, min_code, static_cast<int>(map.size()) / count,
                               const_cast<KeySym*>(map.data()), count);
        XSync(d, False);
        XCloseDisplay(d);
    }
    if (key_down(XK_Shift_L))
        if (auto injector = NativeInputInjector::create())
            (void)(*injector)->key("ShiftLeft", false);
}

// The client ends while it types, by a signal no handler can catch; the next client on the
// display takes back the key codes it had taken and the key it held, and types as well as ever:
// one that starts after the crash at once, one that already ran beside it (and left what the
// typing client held alone) soon after the crash, without typing.
TEST_F(ClientRemoteControl, AClientThatCrashesWhileTypingLeavesTheNextOneAbleToType) {
    gtk_init(nullptr, nullptr);
    const auto map_before = keyboard_map();
    struct Mended {
        const std::vector<KeySym>& map;
        ~Mended() {
            mend_keyboard(map);
            EXPECT_TRUE(testing_support::wait_for_window_manager(60s));
        }
    } mended{map_before};
    struct Case {
        int signal;
        bool next_runs_already;
    };
    for (const auto& c : {Case{SIGKILL, false}, Case{SIGABRT, true}, Case{SIGQUIT, false}}) {
        SCOPED_TRACE(strsignal(c.signal));
        server_ = std::make_unique<testing_support::TinyHttpServer>(
            testing_support::TinyHttpServer::page(kCrashingTyperPage));
        auto client =
            start_client({"TAVRIX_DEV=1", "TAVRIX_DEV_URL_FOR_TESTING=" + server_->url()});
        ASSERT_FALSE(wait_for_main(*client).empty());
        ASSERT_TRUE(wait_until([] { return key_down(XK_Shift_L); }, 30s)) << client->stderr_text();
        ASSERT_TRUE(wait_until([&] { return keyboard_map() != map_before; }, 30s));
        std::this_thread::sleep_for(1500ms);  // every free key code taken, typing waits
        platform::Result<std::unique_ptr<NativeInputInjector>> injector = platform::fail("none");
        if (c.next_runs_already) {
            const auto map_typing = keyboard_map();
            injector = NativeInputInjector::create();
            ASSERT_TRUE(injector) << injector.error().text;
            EXPECT_TRUE(key_down(XK_Shift_L)) << "a running client's key was let go of";
            EXPECT_GE(changed_key_codes(map_before, keyboard_map()),
                      changed_key_codes(map_before, map_typing))
                << "a running client's characters were taken";
        }
        client->send_signal(c.signal);
        ASSERT_TRUE(wait_until([&] { return !client->running(); }, 20s));
        if (c.next_runs_already) {
            EXPECT_TRUE(wait_until([&] { return keyboard_map() == map_before; }, 10s))
                << "the client that runs has not taken back what the gone one left";
        }
        const std::size_t left = changed_key_codes(map_before, keyboard_map());
        const bool shift_left_down = key_down(XK_Shift_L);
        client.reset();

        // The next client: 40 characters no keyboard has, into a window of this process. The
        // window manager may still be catching up with the changes of the map.
        EXPECT_TRUE(testing_support::wait_for_window_manager(60s));
        Receiver receiver(100, 100, 400, 300);
        ASSERT_TRUE(pump_until([&] { return receiver.origin() && receiver.focused(); }, 30s));
        if (!c.next_runs_already) injector = NativeInputInjector::create();
        ASSERT_TRUE(injector) << injector.error().text;
        const bool shift_held_at_start = key_down(XK_Shift_L);
        std::string text, first_error;
        for (char32_t ch = 0x5000; ch < 0x5000 + 40; ++ch) {
            text += static_cast<char>(0xE0 | (ch >> 12));
            text += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (ch & 0x3F));
        }
        const std::size_t failed = while_pumping([&] {
            std::size_t n = 0;
            for (const auto& ch : testing_support::utf8_characters(text)) {
                if (auto typed = (*injector)->text(ch); !typed) {
                    ++n;
                    if (first_error.empty()) first_error = typed.error().text;
                }
                std::this_thread::sleep_for(10ms);
            }
            (void)(*injector)->restore_keyboard_map();
            return n;
        });
        std::string typed;
        pump_until(
            [&] {
                typed.clear();
                for (const auto& e : receiver.events())
                    if (e.starts_with("key ")) typed += e.substr(4);
                return typed.size() >= text.size();
            },
            failed > 0 ? 3s : 20s);
        std::printf(
            "%s (the next client %s): %zu key codes left changed, Shift left down: %s (when the "
            "next client starts typing: %s); it typed %zu of 40 right, %zu refused%s%s\n",
            strsignal(c.signal), c.next_runs_already ? "ran already" : "starts after", left,
            shift_left_down ? "yes" : "no", shift_held_at_start ? "yes" : "no",
            40 - testing_support::characters_lost(text, typed), failed,
            first_error.empty() ? "" : ": ", first_error.c_str());
        EXPECT_TRUE(c.next_runs_already || !shift_held_at_start);
        EXPECT_EQ(failed, 0u) << first_error;
        EXPECT_EQ(typed, text);
        EXPECT_FALSE(key_down(XK_Shift_L));
        injector->reset();
        EXPECT_TRUE(wait_until([&] { return keyboard_map() == map_before; }, 10s));
        mend_keyboard(map_before);
    }
}

}  // namespace
