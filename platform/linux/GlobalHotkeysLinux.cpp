// Passive key grabs on the root window of GDK's own X connection. Each combination is grabbed
// four times, with and without Caps Lock and Num Lock, so that those locks never hide it; the
// presses arrive through a GDK filter on the root window, on the main-loop thread.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KeyNames.h"
#include "platform/GlobalHotkeys.h"

namespace platform {
namespace {

// The modifiers a combination is told apart by; the lock modifiers are ignored.
constexpr unsigned kComboMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

class X11GlobalHotkeys final : public GlobalHotkeys {
  public:
    X11GlobalHotkeys(GdkDisplay* display, Handler handler)
        : gdk_display_(display),
          display_(GDK_DISPLAY_XDISPLAY(display)),
          root_(DefaultRootWindow(display_)),
          handler_(std::move(handler)) {
        num_lock_ = XkbKeysymToModifiers(display_, XK_Num_Lock);
        gdk_window_add_filter(gdk_get_default_root_window(), &X11GlobalHotkeys::filter, this);
    }

    ~X11GlobalHotkeys() override {
        gdk_window_remove_filter(gdk_get_default_root_window(), &X11GlobalHotkeys::filter, this);
        for (const auto& [id, grab] : grabs_) release(grab);
        XFlush(display_);
    }

    Result<std::uint32_t> grab(const Accelerator& a) override {
        KeySym sym = linux_x11::keyval_of(a.key);
        KeyCode code = sym == 0 || sym == GDK_KEY_VoidSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (code == 0) return fail("the key " + a.key + " is not on this keyboard");
        Grab grab{code, (a.control ? ControlMask : 0u) | (a.shift ? ShiftMask : 0u) |
                            (a.alt ? Mod1Mask : 0u) | (a.super ? Mod4Mask : 0u)};
        gdk_x11_display_error_trap_push(gdk_display_);
        for (unsigned locks : lock_combinations())
            XGrabKey(display_, grab.code, grab.modifiers | locks, root_, False, GrabModeAsync,
                     GrabModeAsync);
        if (gdk_x11_display_error_trap_pop(gdk_display_) != 0) {
            gdk_x11_display_error_trap_push(gdk_display_);
            release(grab);
            gdk_x11_display_error_trap_pop_ignored(gdk_display_);
            return fail("another program holds this key combination");
        }
        auto id = next_id_++;
        grabs_.emplace(id, grab);
        return id;
    }

    void ungrab(std::uint32_t id) override {
        auto it = grabs_.find(id);
        if (it == grabs_.end()) return;
        gdk_x11_display_error_trap_push(gdk_display_);
        release(it->second);
        gdk_x11_display_error_trap_pop_ignored(gdk_display_);
        // Other programs get the keys back now: the server has done the ungrab when this returns
        // (a flush alone leaves it to the server, which may serve a later request of another
        // connection first).
        XSync(display_, False);
        grabs_.erase(it);
    }

  private:
    struct Grab {
        KeyCode code;
        unsigned modifiers;
    };

    std::vector<unsigned> lock_combinations() const {
        return {0u, LockMask, num_lock_, LockMask | num_lock_};
    }

    void release(const Grab& grab) {
        for (unsigned locks : lock_combinations())
            XUngrabKey(display_, grab.code, grab.modifiers | locks, root_);
    }

    // A press is told apart by its modifiers; its release by the key alone, since the
    // modifiers may be let go first.
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11GlobalHotkeys*>(data);
        auto* event = static_cast<XEvent*>(native);
        if ((event->type != KeyPress && event->type != KeyRelease) ||
            event->xkey.window != self->root_)
            return GDK_FILTER_CONTINUE;
        const auto code = static_cast<KeyCode>(event->xkey.keycode);
        std::optional<std::uint32_t> id;
        if (event->type == KeyPress) {
            const unsigned modifiers = event->xkey.state & kComboMask;
            for (const auto& [grab_id, grab] : self->grabs_)
                if (grab.code == code && grab.modifiers == modifiers) id = grab_id;
            if (id) self->held_[code] = *id;
        } else if (auto held = self->held_.find(code); held != self->held_.end()) {
            id = held->second;
            self->held_.erase(held);
        }
        if (!id || !self->grabs_.contains(*id)) return GDK_FILTER_CONTINUE;
        auto handler = self->handler_;  // it may ungrab, or end this object
        handler(*id, event->type == KeyPress ? HotkeyState::Pressed : HotkeyState::Released);
        return GDK_FILTER_REMOVE;
    }

    GdkDisplay* gdk_display_;
    Display* display_;
    Window root_;
    Handler handler_;
    unsigned num_lock_ = 0;
    std::uint32_t next_id_ = 1;
    std::map<std::uint32_t, Grab> grabs_;
    std::map<KeyCode, std::uint32_t> held_;  // pressed grabs by key, until released
};

}  // namespace

Result<std::unique_ptr<GlobalHotkeys>> make_global_hotkeys(GlobalHotkeys::Handler handler) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return fail("global shortcuts need an X11 display");
    return std::unique_ptr<GlobalHotkeys>(
        std::make_unique<X11GlobalHotkeys>(display, std::move(handler)));
}

}  // namespace platform
