// An in-process virtual desktop for unit tests: windows whose state a test reads and whose
// events (a user's close, focus) a test raises. Main-loop thread, like the real back end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WebView.h"

namespace platform::fake {

class FakeWebWindow final : public WebWindow {
public:
    explicit FakeWebWindow(WindowOptions options);
    ~FakeWebWindow() override;

    void show() override {
        requests_.push_back("show");
        visible_ = true;
    }
    void hide() override {
        requests_.push_back("hide");
        visible_ = false;
    }
    void set_focus() override;
    void request_close() override;
    void destroy() override;
    bool is_visible() const override { return visible_; }
    bool is_focused() const override { return focused_; }
    std::string title() const override { return options_.title; }
    void set_title(const std::string& title) override { options_.title = title; }
    Point outer_position() const override { return position_; }
    // The fake's frame: a title bar of kTitleBarHeight above the content, no side borders.
    Point inner_position() const override { return {position_.x, position_.y + title_bar()}; }
    Size inner_size() const override { return size_; }
    Size outer_size() const override { return {size_.width, size_.height + title_bar()}; }
    WindowState state() const override;
    Rect webview_bounds() const override {
        double bar = menu_bar_.empty() ? 0 : kMenuBarHeight;
        return {{0, bar}, {size_.width, size_.height - bar}};
    }
    Theme theme() const override { return options_.theme.value_or(Theme::Light); }
    double scale_factor() const override { return scale_factor_; }
    void set_position(Point p) override { position_ = p; }
    void set_size(Size s) override { size_ = s; }
    void set_always_on_top(bool on) override { options_.always_on_top = on; }
    void set_ignore_cursor_events(bool ignore) override { ignore_cursor_ = ignore; }
    void toggle_maximize() override {
        requests_.push_back("toggle_maximize");
        maximized_ = !maximized_;
    }
    Result<void> start_dragging() override;
    Result<void> toggle_devtools() override;
    void popup_menu(const std::vector<MenuNode>& items, std::optional<Point> at,
                    MenuActivation on_activate) override;
    void set_menu_bar(const std::vector<MenuNode>& items, MenuActivation on_activate) override;
    void execute_editing_command(const std::string& command) override {
        requests_.push_back("edit:" + command);
    }
    void minimize() override {
        requests_.push_back("minimize");
        minimized_ = true;
    }
    void set_fullscreen(bool on) override {
        requests_.push_back(on ? "fullscreen" : "unfullscreen");
        options_.fullscreen = on;
    }
    std::uint64_t native_handle() const override { return handle_; }
    void load_url(const std::string& url) override { options_.url = url; }
    std::string url() const override { return options_.url; }
    void evaluate_script(const std::string& script) override { scripts_.push_back(script); }
    void set_event_handler(std::function<void(WindowEvent&)> handler) override { handler_ = std::move(handler); }

    // What tests read.
    const WindowOptions& options() const { return options_; }
    const std::vector<std::string>& evaluated_scripts() const { return scripts_; }
    bool ignores_cursor() const { return ignore_cursor_; }
    // Requests that reached the window, in order ("show", "hide", "focus", ...).
    const std::vector<std::string>& requests() const { return requests_; }
    static constexpr double kTitleBarHeight = 30;
    static constexpr double kMenuBarHeight = 25;
    void set_scale_factor_for_testing(double factor) { scale_factor_ = factor; }
    void set_minimized_for_testing(bool on) { minimized_ = on; }
    bool devtools_open() const { return devtools_open_; }
    // The last context menu shown and where, and the menu bar; a test activates an item
    // through activate_popup_item / activate_menu_bar_item.
    const std::optional<std::vector<MenuNode>>& last_popup() const { return popup_; }
    const std::optional<Point>& last_popup_position() const { return popup_at_; }
    const std::vector<MenuNode>& menu_bar() const { return menu_bar_; }
    void activate_popup_item(const std::string& id) { if (popup_activate_) popup_activate_(id); }
    void activate_menu_bar_item(const std::string& id) { if (bar_activate_) bar_activate_(id); }

private:
    void raise(WindowEventKind kind);
    double title_bar() const { return options_.decorations ? kTitleBarHeight : 0; }

    WindowOptions options_;
    bool visible_;
    bool focused_ = false;
    bool ignore_cursor_ = false;
    bool destroyed_ = false;
    bool maximized_ = false, minimized_ = false, devtools_open_ = false;
    double scale_factor_ = 1;
    std::optional<std::vector<MenuNode>> popup_;
    std::optional<Point> popup_at_;
    MenuActivation popup_activate_;
    std::vector<MenuNode> menu_bar_;
    MenuActivation bar_activate_;
    Point position_;
    Size size_;
    std::uint64_t handle_;
    std::vector<std::string> scripts_;
    std::vector<std::string> requests_;
    std::function<void(WindowEvent&)> handler_;
};

class FakeWebViewHost final : public WebViewHost {
public:
    Result<void> register_scheme(const std::string& scheme, SchemeHandler handler) override;
    Result<std::unique_ptr<WebWindow>> create_window(const WindowOptions& options) override;
    std::vector<MonitorInfo> monitors() const override;
    Point cursor_position() const override;
};

// The desktop's monitors (one 1920x1080 primary "FAKE-1" until a test sets others; nullopt
// restores it) and the pointer's position. Any thread.
void set_monitors_for_testing(std::optional<std::vector<MonitorInfo>> monitors);
void set_cursor_position_for_testing(Point position);

// The live fake windows; main-loop thread.
std::vector<FakeWebWindow*> windows();
FakeWebWindow* window(const std::string& label);
// The handler registered for `scheme`, or null.
SchemeHandler* scheme_handler(const std::string& scheme);
// Makes the next create_window fail with `text` (empty: succeed again).
void fail_next_window_for_testing(std::string text);
// The value system_icon_size() answers (32 until set). Any thread.
void set_system_icon_size(int pixels);

}  // namespace platform::fake
