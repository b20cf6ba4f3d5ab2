// Input synthesis through the XTEST extension on a connection of its own.
//
// Keys by scan code go through the keyboard's XKB key names (the same physical key has the same
// name whatever the server's key codes are); a character that no key produces is typed on a
// spare key code (one with no symbols), mapped to the character just before its press and
// cleared again only once the receivers have had time to read the new map: a GTK receiver looks
// the map up when it handles the key event, so an immediate restore would lose the character.
// Every change of the map makes every client (the window manager among them) read it again, so
// changes are kept few: a character still on a spare key reuses it, and the spare keys are
// cleared together, once typing has paused for the restore delay.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "KeyNames.h"
#include "platform/InputSynthesis.h"
#include "platform/linux/X11Capture.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a spare key code keeps its character after the key event.
constexpr auto kSpareKeyRestoreDelay = std::chrono::milliseconds(20);
// Spare key codes kept for typing; more distinct characters within the restore delay wait.
constexpr std::size_t kSpareKeys = 32;
// One wheel event turns at most this many steps (each step is a click of a wheel button); a
// larger one is refused whole rather than cut short.
constexpr std::int64_t kMaxWheelSteps = 100;

// The key symbol of a Unicode character.
KeySym keysym_of(char32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000 | c;
}

// Decodes the next UTF-8 character of `s` at `i`, moving `i` past it; U+FFFD for a bad sequence.
char32_t next_utf8(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    int extra = b < 0x80           ? 0
                : (b >> 5) == 0x6  ? 1
                : (b >> 4) == 0xE  ? 2
                : (b >> 3) == 0x1E ? 3
                                   : -1;
    if (extra < 0 || (extra > 0 && i + static_cast<std::size_t>(extra) >= s.size())) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + static_cast<std::size_t>(k)) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return c;
}

class XTestSynthesizer final : public InputSynthesizer {
  public:
    explicit XTestSynthesizer(std::unique_ptr<linux_x11::XConnection> x)
        : x_(std::move(x)),
          display_(x_->display()),
          scan_codes_(linux_x11::scan_code_table(display_)) {
        find_spare_keys();
    }

    ~XTestSynthesizer() override {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (restorer_.joinable()) restorer_.join();
        std::lock_guard guard(mutex_);
        if (x_->lost() && !recover()) return;
        for (unsigned b : held_buttons_) XTestFakeButtonEvent(display_, b, False, CurrentTime);
        for (KeyCode k : held_keys_) XTestFakeKeyEvent(display_, k, False, CurrentTime);
        clear_spares();
        XSync(display_, False);
    }

    Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
        std::lock_guard guard(mutex_);
        XTestFakeMotionEvent(display_, DefaultScreen(display_), linux_x11::x_coordinate(x),
                             linux_x11::x_coordinate(y), CurrentTime);
        return flush();
    }

    Result<void> button(PointerButton b, Press press) override {
        static constexpr unsigned kButtons[] = {1, 2, 3, 8, 9};  // left middle right back forward
        const unsigned number = kButtons[static_cast<int>(b)];
        std::lock_guard guard(mutex_);
        XTestFakeButtonEvent(display_, number, press == Press::Down, CurrentTime);
        if (press == Press::Down)
            held_buttons_.insert(number);
        else
            held_buttons_.erase(number);
        return flush();
    }

    Result<void> scroll(ScrollAxis axis, std::int32_t steps) override {
        const bool forward = steps > 0;  // down or right
        const unsigned number =
            axis == ScrollAxis::Vertical ? (forward ? 5 : 4) : (forward ? 7 : 6);
        const std::int64_t clicks = std::abs(std::int64_t{steps});
        if (clicks > kMaxWheelSteps)
            return fail(fmt::format("the wheel turns at most {} steps in one event, not {}",
                                    kMaxWheelSteps, clicks));
        std::lock_guard guard(mutex_);
        for (std::int64_t i = 0; i < clicks; ++i) {
            XTestFakeButtonEvent(display_, number, True, CurrentTime);
            XTestFakeButtonEvent(display_, number, False, CurrentTime);
        }
        return flush();
    }

    Result<void> scan_code(std::uint8_t code, Press press) override {
        std::lock_guard guard(mutex_);
        const KeyCode key = scan_codes_[code];
        if (key == 0)
            return fail(fmt::format("no key code for scan code {:#04x} on this keyboard", code));
        return send_key(key, press);
    }

    Result<void> character_key(char32_t c, Press press) override {
        std::lock_guard guard(mutex_);
        drain_events();
        const KeyCode key = XKeysymToKeycode(display_, keysym_of(c));
        if (key == 0 || is_spare(key))
            return fail(fmt::format("no key for the character U+{:04X} on the keyboard map",
                                    static_cast<std::uint32_t>(c)));
        return send_key(key, press);
    }

    Result<void> pause_key(Press press) override {
        std::lock_guard guard(mutex_);
        drain_events();
        const KeyCode key = XKeysymToKeycode(display_, XK_Pause);
        if (key == 0) return fail("no Pause key on the keyboard map");
        return send_key(key, press);
    }

    Result<void> type_text(std::string_view text) override {
        std::unique_lock lock(mutex_);
        if (spares_.empty()) return fail("no spare key code to type characters on");
        drain_events();
        for (std::size_t i = 0; i < text.size();) {
            const KeySym sym = keysym_of(next_utf8(text, i));
            Spare& spare = spare_for(sym, lock);
            XTestFakeKeyEvent(display_, spare.code, True, CurrentTime);
            XTestFakeKeyEvent(display_, spare.code, False, CurrentTime);
            spare.used = Clock::now();
        }
        if (!restorer_.joinable()) start_restorer();
        changed_.notify_all();
        return flush();
    }

  private:
    struct Spare {
        KeyCode code;
        KeySym sym = NoSymbol;  // what the key types now; NoSymbol once restored
        Clock::time_point used{};
    };

    Result<void> send_key(KeyCode key, Press press) {  // mutex_ held
        XTestFakeKeyEvent(display_, key, press == Press::Down, CurrentTime);
        if (press == Press::Down)
            held_keys_.insert(key);
        else
            held_keys_.erase(key);
        return flush();
    }

    // The call fails when the connection turns out lost; the next calls go through a new one.
    Result<void> flush() {  // mutex_ held
        XFlush(display_);
        if (!x_->lost()) return {};
        std::string text = x_->lost_text();
        if (auto recovered = recover(); !recovered) text += "; " + recovered.error().text;
        return fail(text);
    }

    // The server keeps holding what was pressed through a lost connection, and the characters
    // mapped on spare keys: a new connection lets go of them and serves the calls from now on.
    Result<void> recover() {  // mutex_ held
        auto opened = linux_x11::XConnection::open("input");
        if (!opened) return tl::unexpected(opened.error());
        x_ = std::move(*opened);
        display_ = x_->display();
        scan_codes_ = linux_x11::scan_code_table(display_);
        for (unsigned b : held_buttons_) XTestFakeButtonEvent(display_, b, False, CurrentTime);
        for (KeyCode k : held_keys_) XTestFakeKeyEvent(display_, k, False, CurrentTime);
        held_buttons_.clear();
        held_keys_.clear();
        clear_spares();  // the spare key codes themselves stay those of the server
        XFlush(display_);
        return {};
    }

    // Reads what the server sent (keyboard map changes above all), so that lookups see the
    // current map and nothing piles up.
    void drain_events() {  // mutex_ held
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        }
    }

    // Key codes at the top of the range with no symbols at all.
    void find_spare_keys() {
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code),
                                          max_code - min_code + 1, &per_code);
        if (!map) return;
        for (int kc = max_code; kc >= min_code && spares_.size() < kSpareKeys; --kc) {
            const KeySym* syms = map + (kc - min_code) * per_code;
            if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; }))
                spares_.push_back(Spare{static_cast<KeyCode>(kc)});
        }
        XFree(map);
    }

    bool is_spare(KeyCode key) const {
        return std::any_of(spares_.begin(), spares_.end(),
                           [&](const Spare& s) { return s.code == key; });
    }

    // A spare key that types `sym`: one that already does, else a free one, else the one used
    // longest ago once its restore delay has passed (waiting for that under the lock).
    Spare& spare_for(KeySym sym, std::unique_lock<std::mutex>& lock) {
        for (auto& s : spares_)
            if (s.sym == sym) return s;
        auto free = std::find_if(spares_.begin(), spares_.end(),
                                 [](const Spare& s) { return s.sym == NoSymbol; });
        Spare* chosen = nullptr;
        if (free != spares_.end()) {
            chosen = &*free;
        } else {
            chosen =
                &*std::min_element(spares_.begin(), spares_.end(),
                                   [](const Spare& a, const Spare& b) { return a.used < b.used; });
            const auto ready = chosen->used + kSpareKeyRestoreDelay;
            changed_.wait_until(lock, ready, [&] { return Clock::now() >= ready; });
        }
        KeySym syms[2] = {sym, sym};  // the same with and without Shift
        XChangeKeyboardMapping(display_, chosen->code, 2, syms, 1);
        chosen->sym = sym;
        return *chosen;
    }

    // Clears the spare keys once typing has paused for the restore delay; ends with the
    // synthesizer.
    void start_restorer() {  // mutex_ held
        restorer_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "input-keymap");
            std::unique_lock lock(mutex_);
            while (!stop_) {
                std::optional<Clock::time_point> newest;
                for (const auto& spare : spares_)
                    if (spare.sym != NoSymbol)
                        newest = std::max(newest.value_or(spare.used), spare.used);
                if (!newest) {
                    changed_.wait(lock);
                } else if (Clock::now() >= *newest + kSpareKeyRestoreDelay) {
                    clear_spares();
                    (void)flush();
                } else {
                    changed_.wait_until(lock, *newest + kSpareKeyRestoreDelay);
                }
            }
        });
    }

    // Clears every spare key, one map change per run of adjacent spare key codes that holds a
    // character.
    void clear_spares() {  // mutex_ held
        std::vector<const Spare*> sorted;
        for (const auto& spare : spares_) sorted.push_back(&spare);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Spare* a, const Spare* b) { return a->code < b->code; });
        for (std::size_t i = 0; i < sorted.size();) {
            std::size_t n = 1;
            bool mapped = sorted[i]->sym != NoSymbol;
            while (i + n < sorted.size() && sorted[i + n]->code == sorted[i]->code + n) {
                mapped = mapped || sorted[i + n]->sym != NoSymbol;
                ++n;
            }
            if (mapped) {
                std::vector<KeySym> none(2 * n, NoSymbol);
                XChangeKeyboardMapping(display_, sorted[i]->code, 2, none.data(),
                                       static_cast<int>(n));
            }
            i += n;
        }
        for (auto& spare : spares_) spare.sym = NoSymbol;
    }

    std::mutex mutex_;  // guards the connection and everything below
    std::unique_ptr<linux_x11::XConnection> x_;
    Display* display_;
    std::array<KeyCode, 256> scan_codes_;
    std::condition_variable changed_;  // a spare was used, or stop_
    std::set<KeyCode> held_keys_;
    std::set<unsigned> held_buttons_;
    std::vector<Spare> spares_;
    bool stop_ = false;
    std::thread restorer_;
};

}  // namespace

std::string_view input_backend_name() {
    return "XTest";
}

Result<std::unique_ptr<InputSynthesizer>> make_input_synthesizer() {
    auto x = linux_x11::XConnection::open("input");
    if (!x) return tl::unexpected(x.error());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension((*x)->display(), &event_base, &error_base, &major, &minor))
        return fail("the X server has no XTEST extension");
    return std::unique_ptr<InputSynthesizer>(std::make_unique<XTestSynthesizer>(std::move(*x)));
}

}  // namespace platform
