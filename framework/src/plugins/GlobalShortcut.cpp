// "global-shortcut": key combinations that reach the page whichever program has the keyboard
// focus. The page registers accelerators as it writes them ("CommandOrControl+Shift+U",
// "Alt+F1", "Super+Space") with a channel; each press and release arrives there as
// {shortcut, id, state: "Pressed" | "Released"}. Every grab goes when the client ends.
// Main thread.
#include <map>

#include "atrium/Args.h"
#include "atrium/Menu.h"
#include "atrium/Plugins.h"
#include "core/CommandGroup.h"
#include "platform/GlobalHotkeys.h"

namespace atrium::plugins {
namespace {

// Accelerators that name the same combination are one shortcut.
std::string key_of(const platform::Accelerator& a) {
    return std::string(a.control ? "C" : "") + (a.shift ? "S" : "") + (a.alt ? "A" : "") +
           (a.super ? "W" : "") + "+" + a.key;
}

class GlobalShortcutPlugin final : public core::CommandGroup {
  public:
    GlobalShortcutPlugin() : CommandGroup("global-shortcut", ArgTexts::Detailed) {
        add("register", [this](AppHandle&, Invoke&, const Args& args) { return add_all(args); });
        add("register_all",
            [this](AppHandle&, Invoke&, const Args& args) { return add_all(args); });
        add("unregister", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(shortcuts, args.texts("shortcuts"));
            for (const auto& text : shortcuts) {
                TRY(accelerator, parse_accelerator(text));
                drop(key_of(accelerator));
            }
            return Json();
        });
        add("unregister_all", [this](AppHandle&, Invoke&, const Args&) -> Result<Json> {
            while (!shortcuts_.empty()) drop(shortcuts_.begin()->first);
            return Json();
        });
        add("is_registered", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(text, args.text("shortcut"));
            TRY(accelerator, parse_accelerator(text));
            return shortcuts_.contains(key_of(accelerator));
        });
    }

    void on_exit(AppHandle&) override {
        shortcuts_.clear();
        hotkeys_.reset();
    }

  private:
    struct Shortcut {
        std::string text;  // as the page wrote it
        std::uint32_t grab = 0;
        Channel channel;
    };

    // Grabs every shortcut of the call for its channel, or none: a failure releases the
    // grabs this call made. A shortcut the client holds already gets the new channel.
    Result<Json> add_all(const Args& args) {
        TRY(shortcuts, args.texts("shortcuts"));
        TRY(channel, args.channel("handler"));
        std::vector<std::pair<std::string, platform::Accelerator>> wanted;
        for (const auto& text : shortcuts) {
            TRY(accelerator, parse_accelerator(text));
            wanted.emplace_back(text, accelerator);
        }
        if (!hotkeys_) {
            auto made = platform::make_global_hotkeys(
                [this](std::uint32_t grab, platform::HotkeyState state) { deliver(grab, state); });
            if (!made) return tl::unexpected(made.error());
            hotkeys_ = std::move(*made);
        }
        std::vector<std::string> added;
        for (auto& [text, accelerator] : wanted) {
            auto key = key_of(accelerator);
            if (auto held = shortcuts_.find(key); held != shortcuts_.end()) {
                held->second.text = text;
                held->second.channel = channel;
                continue;
            }
            auto grab = hotkeys_->grab(accelerator);
            if (!grab) {
                for (const auto& done : added) drop(done);
                return platform::fail("failed to register the shortcut " + text + ": " +
                                      grab.error().text);
            }
            shortcuts_.insert_or_assign(key, Shortcut{text, *grab, channel});
            added.push_back(key);
        }
        return Json();
    }

    void drop(const std::string& key) {
        auto it = shortcuts_.find(key);
        if (it == shortcuts_.end()) return;
        if (hotkeys_) hotkeys_->ungrab(it->second.grab);
        shortcuts_.erase(it);
    }

    void deliver(std::uint32_t grab, platform::HotkeyState state) {
        for (const auto& [key, shortcut] : shortcuts_) {
            if (shortcut.grab != grab) continue;
            const auto text =
                Json{{"shortcut", shortcut.text},
                     {"id", grab},
                     {"state", state == platform::HotkeyState::Pressed ? "Pressed" : "Released"}}
                    .dump();
            (void)shortcut.channel.send(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            return;
        }
    }

    std::map<std::string, Shortcut> shortcuts_;  // by key_of
    std::unique_ptr<platform::GlobalHotkeys> hotkeys_;
};

}  // namespace

std::unique_ptr<Plugin> global_shortcut() {
    return std::make_unique<GlobalShortcutPlugin>();
}

}  // namespace atrium::plugins
