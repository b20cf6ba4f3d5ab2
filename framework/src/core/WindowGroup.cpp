// "plugin:window|<command>": the window commands the client's pages may call. Each acts on the
// window named by the optional argument "label", by default the calling window.
#include <algorithm>

#include "atrium/CoreGroups.h"
#include "core/CommandGroup.h"
#include "core/Json.h"

namespace atrium::core {
namespace {

Result<std::shared_ptr<Window>> target_window(AppHandle& app, const Invoke& call,
                                              const Args& args) {
    return window_arg(app, args, "label", call.window_label, "window not found");
}

// Gives the length of the intersection of two spans, clamped at zero. For example, [0,100) and
// [80,200) overlap by 20, and disjoint spans give 0.
double overlap(double a_start, double a_length, double b_start, double b_length) {
    return std::max(0.0,
                    std::min(a_start + a_length, b_start + b_length) - std::max(a_start, b_start));
}

// The monitor that holds the largest part of the window, or none when it is on no monitor.
Json monitor_of(const std::vector<platform::MonitorInfo>& monitors, platform::Point at,
                platform::Size size) {
    // Because best_area starts at 0, a monitor must overlap with positive area to be chosen, and
    // on a tie the earlier monitor wins. For example, a window at x=1800 that is 400 wide overlaps
    // a [0,1920) monitor by 120 and a monitor starting at 1920 by 280, so the second is chosen.
    const platform::MonitorInfo* best = nullptr;
    double best_area = 0;
    for (const auto& m : monitors) {
        double area = overlap(at.x, size.width, m.position.x, m.size.width) *
                      overlap(at.y, size.height, m.position.y, m.size.height);
        if (area > best_area) {
            best = &m;
            best_area = area;
        }
    }
    return best ? monitor_json(*best) : Json();
}

class WindowGroup final : public CommandGroup {
  public:
    WindowGroup() : CommandGroup("window") {
        action("show", [](Window& w, const Args&) { return w.show(); });
        action("hide", [](Window& w, const Args&) { return w.hide(); });
        action("close", [](Window& w, const Args&) { return w.close(); });
        action("set_focus", [](Window& w, const Args&) { return w.set_focus(); });
        action("start_dragging", [](Window& w, const Args&) { return w.start_dragging(); });
        // Coordinates are passed on as given, so negative positions, such as on a monitor left of
        // the primary, are allowed.
        action("set_position", [](Window& w, const Args& args) -> Result<void> {
            TRY(x, args.number("x"));
            TRY(y, args.number("y"));
            return w.set_position({x, y});
        });
        action("set_size", [](Window& w, const Args& args) -> Result<void> {
            TRY(width, args.number("width"));
            TRY(height, args.number("height"));
            // Zero counts as invalid as well as negative values, and width is checked before
            // height.
            if (width <= 0)
                return tl::unexpected(args.error("width", "expected a positive number"));
            if (height <= 0)
                return tl::unexpected(args.error("height", "expected a positive number"));
            return w.set_size({width, height});
        });
        action("set_always_on_top", [](Window& w, const Args& args) -> Result<void> {
            TRY(on, args.boolean("value"));
            return w.set_always_on_top(on);
        });
        action("set_ignore_cursor_events", [](Window& w, const Args& args) -> Result<void> {
            TRY(ignore, args.boolean("value"));
            return w.set_ignore_cursor_events(ignore);
        });
        // A window that cannot be resized or maximized is left as it is and still reports success.
        // A failure to read its state is returned.
        action("internal_toggle_maximize", [](Window& w, const Args&) -> Result<void> {
            TRY(state, w.state());
            if (!state.resizable || !state.maximizable) return {};
            return w.toggle_maximize();
        });

        query("title", [](Window& w) -> Result<Json> { return w.title(); });
        query("theme", [](Window& w) -> Result<Json> {
            TRY(theme, w.theme());
            // Any theme other than Dark is reported as "light".
            return Json(theme == platform::Theme::Dark ? "dark" : "light");
        });
        query("scale_factor", [](Window& w) -> Result<Json> { return w.scale_factor(); });
        query("inner_position",
              [](Window& w) -> Result<Json> { return w.inner_position().map(point_json); });
        query("outer_position",
              [](Window& w) -> Result<Json> { return w.outer_position().map(point_json); });
        query("inner_size",
              [](Window& w) -> Result<Json> { return w.inner_size().map(size_json); });
        query("outer_size",
              [](Window& w) -> Result<Json> { return w.outer_size().map(size_json); });
        // Each of these reads the whole window state and returns one flag from it.
        state_query("is_visible", &platform::WindowState::visible);
        state_query("is_focused", &platform::WindowState::focused);
        state_query("is_maximized", &platform::WindowState::maximized);
        state_query("is_minimized", &platform::WindowState::minimized);
        state_query("is_fullscreen", &platform::WindowState::fullscreen);
        state_query("is_decorated", &platform::WindowState::decorated);
        state_query("is_resizable", &platform::WindowState::resizable);
        state_query("is_maximizable", &platform::WindowState::maximizable);
        state_query("is_minimizable", &platform::WindowState::minimizable);
        state_query("is_closable", &platform::WindowState::closable);
        state_query("is_enabled", &platform::WindowState::enabled);
        state_query("is_always_on_top", &platform::WindowState::always_on_top);

        add("current_monitor", [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            TRY(window, target_window(app, call, args));
            // The outer frame's position and size decide which monitor holds the window, so its
            // decorations count toward the overlap.
            TRY(at, window->outer_position());
            TRY(size, window->outer_size());
            return monitor_of(app.monitors(), at, size);
        });
        add("primary_monitor", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            auto monitors = app.monitors();
            auto primary = std::find_if(monitors.begin(), monitors.end(),
                                        [](const auto& m) { return m.primary; });
            // An empty monitor list leaves primary at end(), which gives null below.
            if (primary == monitors.end()) primary = monitors.begin();  // none marked: the first
            return primary == monitors.end() ? Json() : monitor_json(*primary);
        });
        add("available_monitors", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            Json list = Json::array();
            for (const auto& m : app.monitors()) list.push_back(monitor_json(m));
            return list;
        });
        add("monitor_from_point", [](AppHandle& app, Invoke&, const Args& args) -> Result<Json> {
            TRY(x, args.number("x"));
            TRY(y, args.number("y"));
            for (const auto& m : app.monitors()) {
                // The bounds are half-open, so a point on a shared edge belongs to the monitor to
                // its right or below it. The first monitor that matches wins, and a point on no
                // monitor gives null.
                if (x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
                    y < m.position.y + m.size.height)
                    return monitor_json(m);
            }
            return Json();
        });
        add("cursor_position", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            return point_json(app.cursor_position());
        });
        add("get_all_windows", [](AppHandle& app, Invoke&, const Args&) -> Result<Json> {
            Json labels = Json::array();
            // Unlike get_all_webviews, this returns bare labels.
            for (const auto& w : app.webview_windows()) labels.push_back(w->label());
            return labels;
        });
        // Identifiers of the mobile systems' activities and scenes; a desktop window has none.
        for (const char* mobile_only : {"activity_name", "scene_identifier"}) {
            // The target is resolved first, so an unknown label reports "window not found" before
            // the unsupported error. A valid window always fails.
            add(mobile_only, [](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
                if (auto window = target_window(app, call, args); !window)
                    return tl::unexpected(window.error());
                return platform::fail("not supported on this platform");
            });
        }
    }

  private:
    // Wraps a window operation as a command. The command resolves the target window, runs `fn`,
    // and returns null on success or the operation's error.
    void action(std::string name, std::function<Result<void>(Window&, const Args&)> fn) {
        add(std::move(name), [fn](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            TRY(window, target_window(app, call, args));
            if (auto r = fn(*window, args); !r) return tl::unexpected(r.error());
            return Json();
        });
    }

    // Like action, but the JSON that `fn` produces, or its error, is returned as it is.
    void query(std::string name, std::function<Result<Json>(Window&)> fn) {
        add(std::move(name), [fn](AppHandle& app, Invoke& call, const Args& args) -> Result<Json> {
            TRY(window, target_window(app, call, args));
            return fn(*window);
        });
    }

    // `flag` is a pointer to one bool member of WindowState. The state is read again on every
    // call, so the answer reflects the moment of the query.
    void state_query(std::string name, bool platform::WindowState::*flag) {
        query(std::move(name), [flag](Window& w) -> Result<Json> {
            TRY(state, w.state());
            return Json(state.*flag);
        });
    }
};

}  // namespace

std::unique_ptr<Plugin> window_group() {
    return std::make_unique<WindowGroup>();
}

}  // namespace atrium::core
