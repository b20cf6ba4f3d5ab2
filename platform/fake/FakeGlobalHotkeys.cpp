/*
 * Accepts every global hotkey grab without ever firing one. Grabs from all instances go into one
 * shared table keyed by an id that starts at 1 and is never reused, and held_hotkeys lists their
 * descriptions in grab order. Each instance remembers its own ids and releases them when it is
 * destroyed.
 */
#include "platform/fake/FakeGlobalHotkeys.h"

#include <map>
#include <mutex>

#include "platform/GlobalHotkeys.h"

namespace platform {
namespace {

struct HeldGrabs {
    std::mutex mutex;  // guards by_id
    std::map<std::uint32_t, std::string> by_id;
    std::uint32_t next = 1;
};

HeldGrabs& held() {
    static HeldGrabs grabs;
    return grabs;
}

// Modifiers come in a fixed order, Ctrl, Alt, Super, Shift, before the key, so control and shift
// with key "K" give "Ctrl+Shift+K".
std::string describe(const Accelerator& a) {
    return std::string(a.control ? "Ctrl+" : "") + (a.alt ? "Alt+" : "") +
           (a.super ? "Super+" : "") + (a.shift ? "Shift+" : "") + a.key;
}

// Grants every combination and keeps the list of what is held; nothing is ever pressed on the
// fake desktop.
class FakeGlobalHotkeys final : public GlobalHotkeys {
  public:
    ~FakeGlobalHotkeys() override {
        // Ids that were already ungrabbed are still listed here, and erasing them again does
        // nothing.
        for (auto id : mine_) ungrab(id);
    }
    Result<std::uint32_t> grab(const Accelerator& a) override {
        std::lock_guard guard(held().mutex);
        const auto id = held().next++;
        held().by_id.emplace(id, describe(a));
        mine_.push_back(id);
        return id;
    }
    void ungrab(std::uint32_t id) override {
        std::lock_guard guard(held().mutex);
        held().by_id.erase(id);
    }

  private:
    std::vector<std::uint32_t> mine_;
};

}  // namespace

// The handler is dropped, so no grab ever calls it.
Result<std::unique_ptr<GlobalHotkeys>> make_global_hotkeys(GlobalHotkeys::Handler) {
    return std::unique_ptr<GlobalHotkeys>(std::make_unique<FakeGlobalHotkeys>());
}

namespace fake {

std::vector<std::string> held_hotkeys() {
    std::lock_guard guard(held().mutex);
    std::vector<std::string> out;
    // The map is ordered by id, so descriptions come out in grab order.
    for (const auto& [id, text] : held().by_id) out.push_back(text);
    return out;
}

}  // namespace fake
}  // namespace platform
