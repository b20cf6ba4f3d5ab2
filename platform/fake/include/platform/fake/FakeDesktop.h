// An in-process virtual desktop for unit tests: windows whose state a test reads and whose
// events (a user's close, focus) a test raises. Main-loop thread, like the real back end.
#pragma once

#include <memory>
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
    Size inner_size() const override { return size_; }
    void set_position(Point p) override { position_ = p; }
    void set_size(Size s) override { size_ = s; }
    void set_always_on_top(bool on) override { options_.always_on_top = on; }
    void set_ignore_cursor_events(bool ignore) override { ignore_cursor_ = ignore; }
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

private:
    void raise(WindowEventKind kind);

    WindowOptions options_;
    bool visible_;
    bool focused_ = false;
    bool ignore_cursor_ = false;
    bool destroyed_ = false;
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
};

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
