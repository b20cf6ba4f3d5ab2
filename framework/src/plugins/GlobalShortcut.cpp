// "global-shortcut": key combinations that reach the page whichever program has the keyboard
// focus. The page registers accelerators as it writes them ("CommandOrControl+Shift+U",
// "Alt+F1", "Super+Space") with a channel; each press and release arrives there as
// {shortcut, id, state: "Pressed" | "Released"}.
//
// A grab takes its keys from every other program, so a page gets few and only combinations
// that typing never makes: Ctrl, Alt or Super must be part of each, unless its key is F1 to
// F24, and a page holds at most kShortcutsPerPage. The grabs of a document go with it (a
// reload, a navigation, its web process ending, its window destroyed), and every grab goes
// when the client ends. Main thread.
#include <map>

#include "atrium/Args.h"
#include "atrium/Menu.h"
#include "atrium/Plugins.h"
#include "core/CommandGroup.h"
#include "platform/GlobalHotkeys.h"

namespace atrium::plugins {
namespace {

// How many shortcuts the document of one window may hold.
constexpr std::size_t kShortcutsPerPage = 32;

// Accelerators that name the same combination are one shortcut.
std::string key_of(const platform::Accelerator& a) {
    return std::string(a.control ? "C" : "") + (a.shift ? "S" : "") + (a.alt ? "A" : "") +
           (a.super ? "W" : "") + "+" + a.key;
}

// Keys that typing never sends alone: F1 to F24 (as parse_accelerator spells them).
bool is_function_key(const std::string& key) {
    return key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9';
}

// The combination `text` names, when a page may grab it.
Result<platform::Accelerator> grabbable(const std::string& text) {
    TRY(a, parse_accelerator(text));
    if (a.control || a.alt || a.super || is_function_key(a.key)) return a;
    return platform::fail("the shortcut " + text +
                          " needs Ctrl, Alt or Super: only F1 to F24 may go without them");
}

// The shortcuts held and their grabs. Shared with the window-event listeners, which may
// outlive the plugin.
class Shortcuts {
  public:
    struct Shortcut {
        std::string text;    // as the page wrote it
        std::string window;  // the label of the window whose document registered it
        std::uint32_t grab = 0;
        Channel channel;
    };

    // Grabs every shortcut of the call for its channel, or none: a failure releases the
    // grabs this call made. A shortcut the client holds already gets the new channel and
    // belongs to the calling window from then on.
    Result<Json> add_all(const std::vector<std::pair<std::string, platform::Accelerator>>& wanted,
                         const std::string& window, const Channel& channel) {
        std::size_t held = 0;
        for (const auto& [key, shortcut] : shortcuts_) held += shortcut.window == window;
        for (const auto& [text, accelerator] : wanted) {
            auto it = shortcuts_.find(key_of(accelerator));
            if (it == shortcuts_.end() || it->second.window != window) ++held;
        }
        if (held > kShortcutsPerPage)
            return platform::fail("a page may hold at most " + std::to_string(kShortcutsPerPage) +
                                  " global shortcuts");
        if (!hotkeys_) {
            std::weak_ptr<Shortcuts> weak = self_;
            auto made = platform::make_global_hotkeys(
                [weak](std::uint32_t grab, platform::HotkeyState state) {
                    if (auto self = weak.lock()) self->deliver(grab, state);
                });
            if (!made) return tl::unexpected(made.error());
            hotkeys_ = std::move(*made);
        }
        std::vector<std::string> added;
        for (const auto& [text, accelerator] : wanted) {
            auto key = key_of(accelerator);
            if (auto it = shortcuts_.find(key); it != shortcuts_.end()) {
                it->second.text = text;
                it->second.window = window;
                it->second.channel = channel;
                continue;
            }
            auto grab = hotkeys_->grab(accelerator);
            if (!grab) {
                for (const auto& done : added) drop(done);
                return platform::fail("failed to register the shortcut " + text + ": " +
                                      grab.error().text);
            }
            shortcuts_.insert_or_assign(key, Shortcut{text, window, *grab, channel});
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

    void drop_window(const std::string& window) {
        std::vector<std::string> keys;
        for (const auto& [key, shortcut] : shortcuts_)
            if (shortcut.window == window) keys.push_back(key);
        for (const auto& key : keys) drop(key);
    }

    void drop_all() {
        while (!shortcuts_.empty()) drop(shortcuts_.begin()->first);
    }

    [[nodiscard]] bool holds(const std::string& key) const { return shortcuts_.contains(key); }

    // The grabs go with the client.
    void release() {
        shortcuts_.clear();
        hotkeys_.reset();
    }

    // Drops the window's shortcuts once its document goes away or it is destroyed; once per
    // window object.
    void watch(AppHandle& app, const std::string& label) {
        auto window = app.get_webview_window(label);
        if (!window) return;
        auto& watched = watched_[label];
        if (watched.lock() == window) return;
        watched = window;
        std::weak_ptr<Shortcuts> weak = self_;
        window->on_window_event([weak, label](platform::WindowEvent& event) {
            if (event.kind != platform::WindowEventKind::DocumentGone &&
                event.kind != platform::WindowEventKind::Destroyed)
                return;
            if (auto self = weak.lock()) self->drop_window(label);
        });
    }

    std::weak_ptr<Shortcuts> self_;

  private:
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
    std::map<std::string, std::weak_ptr<Window>> watched_;  // by label
};

class GlobalShortcutPlugin final : public core::CommandGroup {
  public:
    GlobalShortcutPlugin() : CommandGroup("global-shortcut", ArgTexts::Detailed) {
        shortcuts_->self_ = shortcuts_;
        add("register", [this](AppHandle& app, Invoke& call, const Args& args) {
            return add_all(app, call, args);
        });
        add("register_all", [this](AppHandle& app, Invoke& call, const Args& args) {
            return add_all(app, call, args);
        });
        add("unregister", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(shortcuts, args.texts("shortcuts"));
            for (const auto& text : shortcuts) {
                TRY(accelerator, parse_accelerator(text));
                shortcuts_->drop(key_of(accelerator));
            }
            return Json();
        });
        add("unregister_all", [this](AppHandle&, Invoke&, const Args&) -> Result<Json> {
            shortcuts_->drop_all();
            return Json();
        });
        add("is_registered", [this](AppHandle&, Invoke&, const Args& args) -> Result<Json> {
            TRY(text, args.text("shortcut"));
            TRY(accelerator, parse_accelerator(text));
            return shortcuts_->holds(key_of(accelerator));
        });
    }

    void on_exit(AppHandle&) override { shortcuts_->release(); }

  private:
    Result<Json> add_all(AppHandle& app, Invoke& call, const Args& args) {
        TRY(shortcuts, args.texts("shortcuts"));
        TRY(channel, args.channel("handler"));
        std::vector<std::pair<std::string, platform::Accelerator>> wanted;
        for (const auto& text : shortcuts) {
            TRY(accelerator, grabbable(text));
            wanted.emplace_back(text, accelerator);
        }
        shortcuts_->watch(app, call.window_label);
        return shortcuts_->add_all(wanted, call.window_label, channel);
    }

    std::shared_ptr<Shortcuts> shortcuts_ = std::make_shared<Shortcuts>();
};

}  // namespace

std::unique_ptr<Plugin> global_shortcut() {
    return std::make_unique<GlobalShortcutPlugin>();
}

}  // namespace atrium::plugins
