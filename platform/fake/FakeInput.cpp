/*
 * Records synthesized input as text events in one leaked, process-wide Recorder instead of sending
 * it anywhere. Each FakeInputSynthesizer formats a call into an event string and passes it through
 * send. send can fail the event by prefix, tracks which buttons and keys are down, and appends the
 * event. Tests read and clear the shared list and can make creation or chosen events fail. Keys
 * still held are released when the synthesizer is released, destroyed or finished at exit.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/InputSynthesis.h"
#include "platform/fake/FakeInput.h"

namespace platform {
namespace {

struct Recorder {
    std::mutex mutex;  // guards everything below
    std::string fail_text;
    std::vector<std::string> events;
    std::string fail_prefix, fail_event_text;
};

// Never destroyed: a thread may still use it while the process ends.
Recorder& recorder() {
    static Recorder* r = new Recorder;
    return *r;
}

const char* name_of(PointerButton b) {
    switch (b) {
        case PointerButton::Left:
            return "left";
        case PointerButton::Middle:
            return "middle";
        case PointerButton::Right:
            return "right";
        case PointerButton::Back:
            return "back";
        case PointerButton::Forward:
            return "forward";
    }
    // Reached only for a value outside the listed buttons.
    return "?";
}

const char* name_of(Press p) {
    return p == Press::Down ? "down" : "up";
}

// Records what a synthesizer sends and keeps what it holds down, to let it go at the end.
class FakeInputSynthesizer final : public InputSynthesizer {
  public:
    ~FakeInputSynthesizer() override { let_go(); }

    Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
        return send(fmt::format("move({},{})", x, y));
    }
    Result<void> button(PointerButton b, Press p) override {
        // The key is the event text up to the press, so the left button's key is "button(left,"
        // and its press is "button(left,down)". The same key later forms the matching release.
        auto key = fmt::format("button({},", name_of(b));
        return send(key + name_of(p) + ")", key, p);
    }
    Result<void> scroll(ScrollAxis axis, std::int32_t steps) override {
        return send(fmt::format("scroll({},{})",
                                axis == ScrollAxis::Vertical ? "vertical" : "horizontal", steps));
    }
    Result<void> scan_code(std::uint8_t code, Press p) override {
        // A scan code prints as two hex digits, so 0x1e gives "scan(0x1e,down)" and, on release,
        // "scan(0x1e,up)".
        auto key = fmt::format("scan(0x{:02x},", code);
        return send(key + name_of(p) + ")", key, p);
    }
    Result<void> character_key(char32_t c, Press p) override {
        // Characters print as at least four hex digits, so 'A' gives "char(U+0041,down)".
        auto key = fmt::format("char(U+{:04X},", static_cast<std::uint32_t>(c));
        return send(key + name_of(p) + ")", key, p);
    }
    Result<void> pause_key(Press p) override {
        // The key "pause(" lets let_go turn a held pause into "pause(up)".
        return send(fmt::format("pause({})", name_of(p)), "pause(", p);
    }
    Result<void> type_text(std::string_view text) override {
        return send(fmt::format("type({})", text));
    }
    Result<void> restore_keyboard_map() override { return send("restore_keyboard_map"); }
    Result<void> release_all() override {
        let_go();
        return {};
    }
    void finish_at_exit() override {
        let_go();
        (void)send("finish_at_exit");
    }

  private:
    // Copies the held list under the lock and sends the releases after dropping it, because send
    // takes the same non-recursive mutex. Each release also removes its key from held_.
    void let_go() {
        std::vector<std::string> held;
        {
            std::lock_guard guard(recorder().mutex);
            held = held_;
        }
        for (const auto& h : held) (void)send(h + "up)", h, Press::Up);
    }

    Result<void> send(std::string event, const std::string& held = {}, Press p = Press::Up) {
        auto& r = recorder();
        std::lock_guard guard(r.mutex);
        // A matching prefix fails the event before anything is recorded or marked as held, so a
        // failed press leaves the key up.
        if (!r.fail_prefix.empty() && event.starts_with(r.fail_prefix))
            return fail(r.fail_event_text);
        if (!held.empty()) {
            // As on the X server, letting go of what is not held reaches no receiver.
            if (p == Press::Up && std::erase(held_, held) == 0) return {};
            // A second press of a held key is recorded but stored only once, so one release lets
            // it go.
            if (p == Press::Down && std::find(held_.begin(), held_.end(), held) == held_.end())
                held_.push_back(held);
        }
        r.events.push_back(std::move(event));
        return {};
    }

    std::vector<std::string> held_;  // "scan(0x1e," and the like; under the recorder's mutex
};

}  // namespace

// While this text is set, make_input_synthesizer fails with it. An empty text lets creation
// succeed again.
void fake::fail_input_synthesis_for_testing(std::string text) {
    std::lock_guard guard(recorder().mutex);
    recorder().fail_text = std::move(text);
}

std::vector<std::string> fake::recorded_input() {
    std::lock_guard guard(recorder().mutex);
    return recorder().events;
}

void fake::clear_recorded_input() {
    std::lock_guard guard(recorder().mutex);
    recorder().events.clear();
}

// Every event whose text starts with prefix fails with text; for example, "move(" fails each
// move_pointer. An empty prefix turns this off.
void fake::fail_input_events_for_testing(std::string prefix, std::string text) {
    std::lock_guard guard(recorder().mutex);
    recorder().fail_prefix = std::move(prefix);
    recorder().fail_event_text = std::move(text);
}

std::string_view input_backend_name() {
    return "fake input";
}

Result<std::unique_ptr<InputSynthesizer>> make_input_synthesizer() {
    std::lock_guard guard(recorder().mutex);
    if (!recorder().fail_text.empty()) return fail(recorder().fail_text);
    return std::unique_ptr<InputSynthesizer>(std::make_unique<FakeInputSynthesizer>());
}

}  // namespace platform
