// Input synthesis through the XTEST extension on a connection of its own.
//
// Keys by scan code go through the keyboard's XKB key names (the same physical key has the same
// name whatever the server's key codes are); a character that no key produces is typed on a
// spare key code (one with no symbols), put on it just before its press (CharacterKeys.h). A
// receiver reads the symbol of a key only when it handles the key event, which a busy one does
// long after the press: so a spare key keeps its character until another character needs the
// key code, and even then only once kSpareKeyReuseDelay has passed since its last press (when
// every spare key is younger, the new character waits for the oldest). The spare keys are
// cleared when typing ends (restore_keyboard_map), once that delay has passed since the last
// press, and when the synthesizer goes.
//
// Every change of the map makes every client (the window manager among them) read it again,
// so changes are few: a character still on a spare key reuses it, the new characters of what
// is being typed go on in one request, and a change follows the one before only after
// kMapChangeInterval (the characters that come meanwhile wait and then go on together).
//
// Receivers apply Caps Lock themselves (they upper-case a letter's symbol when the event's
// state holds Lock), so while Caps Lock is on it is switched off around the presses of
// characters that have an upper case, and on again after them.
//
// Several synthesizers may type on one display (several clients): each holds the spare key
// codes it claimed under a server grab and marked on the display (TypingMarks.h), and never
// more than its share of the free ones, so that none ever writes a key code another holds.
//
// No caller waits for a spare key: the characters that must wait, and every call after them,
// queue in order for the typing thread, which also clears the spare keys when typing has ended.
// The caller's own thread may be the one that reads the key events (a page of this process
// typed into): were it to sleep through a key's reuse delay, the key would be remapped before
// it read the press. When the process ends (finish_at_exit, or the loss of the toolkit's display
// connection) the spare keys are cleared at once, after a short wait for the readers.
//
// A process that ends where no handler runs (a crash) leaves what it took: the key codes that
// hold its characters, and the keys it held, are marked on the display, and the synthesizers
// that run take back what one that is gone left, when they start, when they claim key codes,
// and (the typing thread looks every kLookPeriod while others run) soon after it went.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "CharacterKeys.h"
#include "KeyNames.h"
#include "TypingMarks.h"
#include "platform/InputSynthesis.h"
#include "platform/linux/X11Capture.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a spare key code keeps its character at least after its last press: longer than a
// loaded receiver takes to read a key event (tens of milliseconds on a busy machine).
constexpr auto kSpareKeyReuseDelay = std::chrono::seconds(1);
// When the process ends, the characters typed last keep their keys at most this much longer for
// their receivers: the end must not wait for a slow reader.
constexpr auto kExitReadWait = std::chrono::milliseconds(250);
// Calls queued behind typing that waits for keys (a pointer move replaces one just before it);
// more are refused rather than sent ever later.
constexpr std::size_t kMaxQueuedCalls = 256;
// Spare key codes kept for typing (fewer when the keyboard has fewer free key codes, see
// share_of); more new characters within the reuse delay wait.
constexpr std::size_t kSpareKeys = 32;
// The least time between two changes of the keyboard map: each one costs every client of the
// display a new reading of the map.
constexpr auto kMapChangeInterval = std::chrono::milliseconds(100);
// How often a synthesizer that knows of others running checks whether one has gone (and left
// key codes or keys behind).
constexpr auto kLookPeriod = std::chrono::seconds(1);
// One wheel event turns at most this many steps (each step is a click of a wheel button); a
// larger one is refused whole rather than cut short.
constexpr std::int64_t kMaxWheelSteps = 100;

using linux_x11::keysym_of;

// The spare key codes one synthesizer may hold of `total` (the free ones and those that
// synthesizers hold) while `running` run: a share that leaves room for one more to start.
std::size_t share_of(std::size_t total, std::size_t running) {
    return std::clamp<std::size_t>(2 * total / (3 * running), 1, kSpareKeys);
}

// Whether receivers would change `sym` when the event's state holds Lock.
bool changes_with_caps_lock(KeySym sym) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(sym, &lower, &upper);
    return upper != sym;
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

class XTestSynthesizer;

// The synthesizers alive, for the end of the process that comes through the loss of the
// toolkit's display. Never destroyed: that end may come while statics are destroyed.
struct LiveSynthesizers {
    std::mutex mutex;  // guards all; held while one is finished, so it cannot go meanwhile
    std::set<XTestSynthesizer*> all;
};
LiveSynthesizers& live() {
    static auto* synthesizers = new LiveSynthesizers;
    return *synthesizers;
}

constexpr const char* kNoSpareText = "no spare key code to type characters on";
constexpr const char* kEndedText = "input has ended with the client";

class XTestSynthesizer final : public InputSynthesizer {
  public:
    explicit XTestSynthesizer(std::unique_ptr<linux_x11::XConnection> x)
        : x_(std::move(x)),
          display_(x_->display()),
          scan_codes_(linux_x11::scan_code_table(display_)) {
        {
            std::lock_guard guard(mutex_);
            marks_.own(*x_);
            look_around();
        }
        std::lock_guard guard(live().mutex);
        live().all.insert(this);
    }

    ~XTestSynthesizer() override {
        {
            std::lock_guard guard(live().mutex);
            live().all.erase(this);
        }
        finish(kSpareKeyReuseDelay);
    }

    // Ends every synthesizer alive, the process going.
    static void finish_all_at_exit() {
        std::lock_guard guard(live().mutex);
        for (auto* synthesizer : live().all) synthesizer->finish(kExitReadWait);
    }

    Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
        return perform(
            [this, x, y] {
                XTestFakeMotionEvent(display_, DefaultScreen(display_), linux_x11::x_coordinate(x),
                                     linux_x11::x_coordinate(y), CurrentTime);
                return flush();
            },
            Call::Move);
    }

    Result<void> button(PointerButton b, Press press) override {
        static constexpr unsigned kButtons[] = {1, 2, 3, 8, 9};  // left middle right back forward
        const unsigned number = kButtons[static_cast<int>(b)];
        return perform([this, number, press] {
            // Marked before it goes down, unmarked once it is up.
            if (press == Press::Down) held_buttons_.insert(number);
            mark();
            XTestFakeButtonEvent(display_, number, press == Press::Down, CurrentTime);
            if (press == Press::Up) held_buttons_.erase(number);
            mark();
            return flush();
        });
    }

    Result<void> scroll(ScrollAxis axis, std::int32_t steps) override {
        const bool forward = steps > 0;  // down or right
        const unsigned number =
            axis == ScrollAxis::Vertical ? (forward ? 5 : 4) : (forward ? 7 : 6);
        const std::int64_t clicks = std::abs(std::int64_t{steps});
        if (clicks > kMaxWheelSteps)
            return fail(fmt::format("the wheel turns at most {} steps in one event, not {}",
                                    kMaxWheelSteps, clicks));
        return perform([this, number, clicks] {
            for (std::int64_t i = 0; i < clicks; ++i) {
                XTestFakeButtonEvent(display_, number, True, CurrentTime);
                XTestFakeButtonEvent(display_, number, False, CurrentTime);
            }
            return flush();
        });
    }

    Result<void> scan_code(std::uint8_t code, Press press) override {
        return perform([this, code, press]() -> Result<void> {
            const KeyCode key = scan_codes_[code];
            if (key == 0)
                return fail(
                    fmt::format("no key code for scan code {:#04x} on this keyboard", code));
            return send_key(key, press);
        });
    }

    Result<void> character_key(char32_t c, Press press) override {
        return perform([this, c, press]() -> Result<void> {
            drain_events();
            const KeyCode key = key_of(keysym_of(c));
            if (key == 0)
                return fail(fmt::format("no key for the character U+{:04X} on the keyboard map",
                                        static_cast<std::uint32_t>(c)));
            return send_key(key, press);
        });
    }

    Result<void> pause_key(Press press) override {
        return perform([this, press]() -> Result<void> {
            drain_events();
            const KeyCode key = XKeysymToKeycode(display_, XK_Pause);
            if (key == 0) return fail("no Pause key on the keyboard map");
            return send_key(key, press);
        });
    }

    // What the free spare keys take is typed at once; the rest queues for the typing thread.
    Result<void> type_text(std::string_view text) override {
        std::unique_lock lock(mutex_);
        if (ended_) return fail(kEndedText);
        if (busy_ || !queue_.empty()) return enqueue(Queued{std::string(text)});
        if (auto ready = begin_typing(); !ready) return ready;
        const std::size_t typed = type_what_fits(text, 0);
        auto flushed = flush();
        if (typed < text.size())
            if (auto queued = enqueue(Queued{std::string(text.substr(typed))}); !queued)
                return queued;
        return flushed;
    }

    Result<void> restore_keyboard_map() override {
        return perform([this]() -> Result<void> {
            request_restore();
            return {};
        });
    }

    // Nothing waits its turn: the typing thread, when it waits for a key in the middle of a
    // text, gives the rest up (drops_ moves on) and no longer counts as busy.
    Result<void> release_all() override {
        std::lock_guard lock(mutex_);
        if (ended_) return fail(kEndedText);
        queue_.clear();
        ++drops_;
        busy_ = false;
        work_.notify_all();
        let_go_of_held();
        request_restore();
        return flush();
    }

    void finish_at_exit() override { finish(kExitReadWait); }

  private:
    struct Spare {
        KeyCode code;
        KeySym sym = NoSymbol;     // what the key types (once changed is written); NoSymbol: free
        bool changed = false;      // sym is not on the server yet
        Clock::time_point used{};  // the last press
    };

    enum class Call { Move, Other };
    // A call that waits its turn: a text to type, or any other call.
    struct Queued {
        std::string text;
        std::function<Result<void>()> call;  // empty: type `text`
        Call kind = Call::Other;
    };

    // Runs `call` now when nothing waits before it, else queues it.
    Result<void> perform(std::function<Result<void>()> call, Call kind = Call::Other) {
        std::unique_lock lock(mutex_);
        if (ended_) return fail(kEndedText);
        if (!busy_ && queue_.empty()) return call();
        return enqueue(Queued{{}, std::move(call), kind});
    }

    Result<void> enqueue(Queued queued) {  // mutex_ held
        // Texts one after the other are typed as one: their new characters go on together.
        if (!queued.call && !queue_.empty() && !queue_.back().call) {
            queue_.back().text += queued.text;
            return {};
        }
        if (queued.kind == Call::Move && !queue_.empty() && queue_.back().kind == Call::Move) {
            queue_.back() = std::move(queued);
            return {};
        }
        if (queue_.size() >= kMaxQueuedCalls)
            return fail(
                fmt::format("typing is {} calls behind: this one is dropped", kMaxQueuedCalls));
        queue_.push_back(std::move(queued));
        start_worker();
        work_.notify_all();
        return {};
    }

    // The typing thread: runs the queued calls in order, then clears the spare keys once typing
    // has ended and the reuse delay has passed since the last press (typing again calls it off).
    void start_worker() {  // mutex_ held
        if (ended_ || worker_.joinable()) return;
        worker_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "input-typing");
            std::unique_lock lock(mutex_);
            while (!ended_) {
                if (!queue_.empty()) {
                    Queued next = std::move(queue_.front());
                    queue_.pop_front();
                    busy_ = true;
                    const auto done = next.call ? next.call() : type_queued(lock, next.text);
                    busy_ = false;
                    if (!done)
                        g_log("atrium-x11", G_LOG_LEVEL_MESSAGE, "queued input failed: %s",
                              done.error().text.c_str());
                    continue;
                }
                const auto newest = restore_requested_ ? newest_typing() : std::nullopt;
                if (!newest) {
                    restore_requested_ = false;
                    if (!others_running_) {
                        work_.wait(lock);
                    } else if (work_.wait_for(lock, kLookPeriod) == std::cv_status::timeout &&
                               !ended_ && someone_has_gone()) {
                        drain_events();
                        look_around();
                        (void)flush();
                    }
                } else if (Clock::now() >= *newest + kSpareKeyReuseDelay) {
                    clear_spares();
                    restore_requested_ = false;
                    (void)flush();
                } else {
                    work_.wait_until(lock, *newest + kSpareKeyReuseDelay);
                }
            }
        });
    }

    // Types a queued text, waiting (without the lock) for keys to come free; what is left of it
    // when the process ends or release_all drops the queue is dropped.
    Result<void> type_queued(std::unique_lock<std::mutex>& lock, std::string_view text) {
        const std::uint64_t drops = drops_;
        if (auto ready = begin_typing(); !ready) return ready;
        for (std::size_t at = 0;;) {
            at = type_what_fits(text, at);
            if (auto flushed = flush(); !flushed) return flushed;
            if (at >= text.size()) return {};
            work_.wait_until(lock, next_chance(), [&] { return ended_ || drops_ != drops; });
            if (ended_ || drops_ != drops) return {};
            drain_events();
        }
    }

    // Typing starts or goes on: the map as it is now, and no restore. With no spare key code, or
    // when a synthesizer seen running has gone, the display is looked at again (look_around).
    Result<void> begin_typing() {  // mutex_ held
        drain_events();
        refresh_spare_keys();
        if (spares_.empty() || someone_has_gone()) look_around();
        if (spares_.empty()) return fail(kNoSpareText);
        restore_requested_ = false;
        return {};
    }

    // Types the characters of `text` from byte `at` on while spare keys take them (new ones only
    // when the map may change now); answers where it stopped.
    std::size_t type_what_fits(std::string_view text, std::size_t at) {  // mutex_ held
        std::vector<Spare*> presses;  // the keys of the characters not yet sent, in order
        const bool may_change = Clock::now() >= last_change_ + kMapChangeInterval;
        while (at < text.size()) {
            std::size_t next = at;
            Spare* spare = spare_for(keysym_of(next_utf8(text, next)), presses, may_change);
            if (!spare) break;  // every spare key is pressed in this text or was pressed lately
            presses.push_back(spare);
            at = next;
        }
        send_typed(presses);
        return at;
    }

    // Ends input: drops the queue, stops the typing thread, lets go of what is held and clears
    // the spare keys once their readers have had `reader_wait` (or the reuse delay, if shorter).
    void finish(Clock::duration reader_wait) {
        std::unique_lock lock(mutex_);
        if (ended_) return;
        ended_ = true;
        queue_.clear();
        work_.notify_all();
        lock.unlock();
        if (worker_.joinable()) worker_.join();
        lock.lock();
        if (x_->lost() && !recover()) return;
        let_go_of_held();
        look_around();  // what others that went meanwhile left goes back with this one's
        XFlush(display_);
        if (auto newest = newest_typing())
            std::this_thread::sleep_until(
                std::min(*newest + kSpareKeyReuseDelay, Clock::now() + reader_wait));
        clear_spares();
        XSync(display_, False);
    }

    void let_go_of_held() {  // mutex_ held
        for (unsigned b : held_buttons_) XTestFakeButtonEvent(display_, b, False, CurrentTime);
        for (KeyCode k : held_keys_) XTestFakeKeyEvent(display_, k, False, CurrentTime);
        held_buttons_.clear();
        held_keys_.clear();
        mark();
    }

    Result<void> send_key(KeyCode key, Press press) {  // mutex_ held
        // Marked before it goes down, unmarked once it is up.
        if (press == Press::Down) held_keys_.insert(key);
        mark();
        XTestFakeKeyEvent(display_, key, press == Press::Down, CurrentTime);
        if (press == Press::Up) held_keys_.erase(key);
        mark();
        return flush();
    }

    // What this synthesizer has taken of the display now: its characters' key codes (those
    // still to be written among them) and what it holds down.
    linux_x11::Marks taken() const {  // mutex_ held
        linux_x11::Marks marks;
        for (const auto& s : spares_) marks.mapped.emplace(s.code, s.sym);
        marks.keys.insert(held_keys_.begin(), held_keys_.end());
        marks.buttons.insert(held_buttons_.begin(), held_buttons_.end());
        return marks;
    }
    void mark() { marks_.write(*x_, taken()); }  // mutex_ held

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
        marks_.own(*x_);
        let_go_of_held();
        // The server keeps the characters on the spare keys too: their receivers may still read
        // them, so they are cleared as when typing ends, unless typing goes on.
        request_restore();
        XFlush(display_);
        return {};
    }

    // Reads what the server sent (keyboard map changes above all), so that lookups see the
    // current map and nothing piles up. The marks of a synthesizer that started since the last
    // look make this one look again: so it learns of it, and takes back what it leaves.
    void drain_events() {  // mutex_ held; no change waits to be written
        bool newcomer = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
            if (event.type == PropertyNotify && event.xproperty.state == PropertyNewValue)
                newcomer = newcomer || marks_.is_newcomer(*x_, event.xproperty.atom);
        }
        if (newcomer) look_around();
    }

    // Keeps the spare key codes that are still as this synthesizer left them: another client may
    // change the map at any time (a new keyboard layout), and a key code it gave symbols of its
    // own is no spare any more.
    void refresh_spare_keys() {  // mutex_ held; no change waits to be written
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code),
                                          max_code - min_code + 1, &per_code);
        if (!map) return;
        std::erase_if(spares_, [&](const Spare& s) {
            if (s.code < min_code || s.code > max_code) return true;
            const KeySym* syms = map + (s.code - min_code) * per_code;
            if (s.sym != NoSymbol) return syms[0] != s.sym;
            return !std::all_of(syms, syms + per_code, [](KeySym k) { return k == NoSymbol; });
        });
        XFree(map);
    }

    // With the server grabbed: takes back what synthesizers that are gone left, then claims free
    // key codes (those with no symbols that no other synthesizer holds) up to this one's share,
    // or gives back unused ones above it, and marks what it holds.
    void look_around() {  // mutex_ held; no change waits to be written
        XGrabServer(display_);
        const auto others = marks_.look_around(*x_);
        refresh_spare_keys();
        std::erase_if(spares_, [&](const Spare& s) { return others.codes.contains(s.code); });
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code),
                                          max_code - min_code + 1, &per_code);
        std::vector<KeyCode> free;
        for (int kc = max_code; map && kc >= min_code; --kc) {
            const KeySym* syms = map + (kc - min_code) * per_code;
            if (std::all_of(syms, syms + per_code, [](KeySym k) { return k == NoSymbol; }) &&
                !others.codes.contains(static_cast<KeyCode>(kc)) &&
                !is_spare(static_cast<KeyCode>(kc)))
                free.push_back(static_cast<KeyCode>(kc));
        }
        if (map) XFree(map);
        const std::size_t share =
            share_of(free.size() + spares_.size() + others.codes.size(), others.running + 1);
        for (std::size_t i = 0; i < free.size() && spares_.size() < share; ++i)
            spares_.push_back(Spare{free[i]});
        for (auto it = spares_.begin(); it != spares_.end() && spares_.size() > share;)
            it = it->sym == NoSymbol ? spares_.erase(it) : it + 1;
        std::sort(spares_.begin(), spares_.end(),
                  [](const Spare& a, const Spare& b) { return a.code < b.code; });
        mark();
        XUngrabServer(display_);
        XFlush(display_);
        others_running_ = others.running > 0;
        if (others_running_) start_worker();
    }

    bool is_spare(KeyCode key) const {
        return std::any_of(spares_.begin(), spares_.end(),
                           [&](const Spare& s) { return s.code == key; });
    }

    // The key code that types `sym` on the keyboard map, spare keys left aside; 0 when none. As
    // XKeysymToKeycode: the first key code in the first column (shift level) that has it.
    KeyCode key_of(KeySym sym) {  // mutex_ held
        // Xlib's copy of the map (kept current by drain_events) answers without a round trip,
        // unless the key it finds first is a spare one.
        if (const KeyCode first = XKeysymToKeycode(display_, sym); !is_spare(first)) return first;
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code),
                                          max_code - min_code + 1, &per_code);
        if (!map) return 0;
        KeyCode found = 0;
        for (int column = 0; column < per_code && found == 0; ++column)
            for (int kc = min_code; kc <= max_code && found == 0; ++kc)
                if (map[(kc - min_code) * per_code + column] == sym &&
                    !is_spare(static_cast<KeyCode>(kc)))
                    found = static_cast<KeyCode>(kc);
        XFree(map);
        return found;
    }

    // A spare key that types `sym`: one that already does, else (when the map `may_change`) a
    // free one, else the one pressed longest ago once the reuse delay has passed since; none of
    // those in `presses` (not yet sent) changes. None when no key may take the character yet.
    Spare* spare_for(KeySym sym, const std::vector<Spare*>& presses,
                     bool may_change) {  // mutex_ held
        for (auto& s : spares_)
            if (s.sym == sym) return &s;
        if (!may_change) return nullptr;
        const auto in_presses = [&](const Spare& s) {
            return std::find(presses.begin(), presses.end(), &s) != presses.end();
        };
        Spare* chosen = nullptr;
        for (auto& s : spares_) {
            if (in_presses(s)) continue;
            if (s.sym == NoSymbol) {
                chosen = &s;
                break;
            }
            if (!chosen || s.used < chosen->used) chosen = &s;
        }
        if (!chosen ||
            (chosen->sym != NoSymbol && Clock::now() < chosen->used + kSpareKeyReuseDelay))
            return nullptr;
        chosen->sym = sym;
        chosen->changed = true;
        return chosen;
    }

    // Writes the changed spare keys to the map, then presses and releases `presses` in order
    // (with Caps Lock off meanwhile, when it is on and would change one of their characters)
    // and sends it all; empties `presses`.
    void send_typed(std::vector<Spare*>& presses) {  // mutex_ held
        if (presses.empty()) return;
        write_changed_spares();
        XkbStateRec state{};
        const bool caps_off = XkbGetState(display_, XkbUseCoreKbd, &state) == Success &&
                              (state.locked_mods & LockMask) &&
                              std::any_of(presses.begin(), presses.end(), [](const Spare* s) {
                                  return changes_with_caps_lock(s->sym);
                              });
        if (caps_off) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
        for (Spare* spare : presses) {
            XTestFakeKeyEvent(display_, spare->code, True, CurrentTime);
            XTestFakeKeyEvent(display_, spare->code, False, CurrentTime);
        }
        if (caps_off) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
        XFlush(display_);
        for (Spare* spare : presses) spare->used = Clock::now();
        presses.clear();
    }

    // The last press of a spare key that holds a character; none when none does.
    std::optional<Clock::time_point> newest_typing() const {  // mutex_ held
        std::optional<Clock::time_point> newest;
        for (const auto& s : spares_)
            if (s.sym != NoSymbol) newest = std::max(newest.value_or(s.used), s.used);
        return newest;
    }
    Clock::time_point oldest_typing() const {  // mutex_ held; some spare holds a character
        Clock::time_point oldest = Clock::time_point::max();
        for (const auto& s : spares_)
            if (s.sym != NoSymbol) oldest = std::min(oldest, s.used);
        return oldest;
    }

    // Whether a synthesizer seen running at the last look has gone: checked at most once every
    // kLookPeriod (a round trip for each), never under a server grab.
    bool someone_has_gone() {  // mutex_ held
        if (!others_running_ || Clock::now() < last_check_ + kLookPeriod) return false;
        last_check_ = Clock::now();
        return marks_.one_has_gone(*x_);
    }

    // When typing that stopped for a key may go on: once the map may change again and a key
    // may take a new character.
    Clock::time_point next_chance() const {  // mutex_ held
        const bool one_free = std::any_of(spares_.begin(), spares_.end(),
                                          [](const Spare& s) { return s.sym == NoSymbol; });
        const auto key_free =
            one_free || spares_.empty() ? Clock::now() : oldest_typing() + kSpareKeyReuseDelay;
        return std::max(key_free, last_change_ + kMapChangeInterval);
    }

    // Typing has ended: the typing thread clears the spare keys once what is queued has been
    // sent and the reuse delay has passed since the last press (typing again calls it off).
    void request_restore() {  // mutex_ held
        if (!newest_typing()) return;
        restore_requested_ = true;
        start_worker();
        work_.notify_all();
    }

    // Clears the spare keys and gives their key codes back.
    void clear_spares() {  // mutex_ held
        refresh_spare_keys();
        for (auto& spare : spares_) {
            if (spare.sym == NoSymbol) continue;
            spare.sym = NoSymbol;
            spare.changed = true;
        }
        write_changed_spares();
        spares_.clear();
        mark();
    }

    // One map change for every changed spare key, under a server grab. The marks name both the
    // old and the new characters while the map changes.
    void write_changed_spares() {  // mutex_ held
        std::vector<std::pair<KeyCode, KeySym>> changed;
        for (auto& spare : spares_)
            if (std::exchange(spare.changed, false)) changed.emplace_back(spare.code, spare.sym);
        if (changed.empty()) return;
        XGrabServer(display_);
        auto during = marks_.written();
        const auto after = taken();
        during.mapped.insert(after.mapped.begin(), after.mapped.end());
        during.keys.insert(after.keys.begin(), after.keys.end());
        during.buttons.insert(after.buttons.begin(), after.buttons.end());
        marks_.write(*x_, during);
        linux_x11::put_characters(display_, changed);
        marks_.write(*x_, after);
        XUngrabServer(display_);
        XFlush(display_);
        last_change_ = Clock::now();
    }

    std::mutex mutex_;  // guards the connection and everything below
    std::unique_ptr<linux_x11::XConnection> x_;
    Display* display_;
    std::array<KeyCode, 256> scan_codes_;
    std::condition_variable work_;  // a call queued, restore_requested_, ended_ or drops_ set
    std::set<KeyCode> held_keys_;
    std::set<unsigned> held_buttons_;
    std::vector<Spare> spares_;
    linux_x11::TypingMarks marks_;     // what the display knows this synthesizer has taken
    std::deque<Queued> queue_;         // calls behind typing that waits for keys, in order
    bool busy_ = false;                // the typing thread runs a queued call (it may wait)
    bool restore_requested_ = false;   // typing has ended: clear the spare keys in time
    bool ended_ = false;               // finished: the queue is dropped, calls fail
    std::uint64_t drops_ = 0;          // how often release_all dropped the queue
    Clock::time_point last_change_{};  // the last change of the keyboard map
    Clock::time_point last_check_{};   // the last check for synthesizers gone
    bool others_running_ = false;      // other synthesizers ran at the last look
    std::thread worker_;
};

}  // namespace

std::string_view input_backend_name() {
    return "XTest";
}

void linux_x11::finish_input_before_exit() {
    XTestSynthesizer::finish_all_at_exit();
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
