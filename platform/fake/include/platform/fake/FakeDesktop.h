// An in-process virtual desktop for unit tests: windows whose state a test reads and whose
// events (a user's close, focus) a test raises. Main-loop thread, like the real back end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/WebView.h"

namespace platform::fake {

// One document of a fake page: records what the client sends it. Any thread.
class FakePage final : public PageConnection {
  public:
    struct Message {
        bool binary;
        std::uint32_t channel;            // binary only
        std::vector<std::uint8_t> bytes;  // the binary payload, or the text's bytes
        [[nodiscard]] std::string text() const { return {bytes.begin(), bytes.end()}; }
    };

    FakePage(std::string document, std::string url)
        : document_(std::move(document)), url_(std::move(url)) {}

    const std::string& document() const override { return document_; }
    const std::string& url() const override { return url_; }
    bool is_open() const override;
    Result<void> send_binary(std::uint32_t channel, std::span<const std::uint8_t> data) override;
    Result<void> send_text(std::string_view text) override;

    // The document goes away, as on navigation.
    void close_for_testing();
    [[nodiscard]] std::vector<Message> messages() const;
    // Waits until at least `count` messages arrived or `limit` passed; answers the count.
    std::size_t wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    const std::string document_, url_;
    mutable std::mutex mutex_;  // guards open_ and messages_
    mutable std::condition_variable changed_;
    bool open_ = true;
    std::vector<Message> messages_;
};

// The answer a fake page got for one call. Any thread.
class FakeCall {
  public:
    struct Answer {
        bool ok;
        std::string json;
    };
    void answer(bool ok, std::string json);
    [[nodiscard]] std::optional<Answer> answer() const;
    // Waits up to `limit` for the answer.
    [[nodiscard]] std::optional<Answer> wait(std::chrono::milliseconds limit) const;
    [[nodiscard]] int answer_count() const;

  private:
    mutable std::mutex mutex_;  // guards answer_ and count_
    mutable std::condition_variable answered_;
    std::optional<Answer> answer_;
    int count_ = 0;
};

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
    void raise() override { requests_.push_back("raise"); }
    void set_ignore_cursor_events(bool ignore) override { ignore_cursor_ = ignore; }
    void set_skip_taskbar(bool skip) override { options_.skip_taskbar = skip; }
    void set_accept_focus(bool accept) override { options_.focusable = accept; }
    void set_owner(WebWindow* owner) override { owner_ = owner; }
    void set_content_protected(bool on) override { options_.content_protected = on; }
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
    void set_event_handler(std::function<void(WindowEvent&)> handler) override {
        handler_ = std::move(handler);
    }
    void set_call_handler(std::function<void(PageCall)> handler) override {
        call_handler_ = std::move(handler);
    }

    // The page: its current document, a new document (closing the current one, which raises
    // DocumentGone), and a call
    // made by the current document as the framework's page script makes it. Main thread.
    [[nodiscard]] std::shared_ptr<FakePage> page() const { return page_; }
    std::shared_ptr<FakePage> open_document(std::string url);
    std::shared_ptr<FakeCall> call(std::string command,
                                   std::variant<std::string, std::vector<std::uint8_t>> body);

    // What tests read.
    const WindowOptions& options() const { return options_; }
    const std::vector<std::string>& evaluated_scripts() const { return scripts_; }
    bool ignores_cursor() const { return ignore_cursor_; }
    const WebWindow* owner() const { return owner_; }
    // Requests that reached the window, in order ("show", "hide", "focus", ...).
    const std::vector<std::string>& requests() const { return requests_; }
    static constexpr double kTitleBarHeight = 30;
    static constexpr double kMenuBarHeight = 25;
    void set_scale_factor_for_testing(double factor) { scale_factor_ = factor; }
    // Raises a window event (a focus change, a move...) as the system would.
    void emit_for_testing(WindowEventKind kind) { raise(kind); }
    void set_minimized_for_testing(bool on) { minimized_ = on; }
    bool devtools_open() const { return devtools_open_; }
    // The last context menu shown and where, and the menu bar; a test activates an item
    // through activate_popup_item / activate_menu_bar_item.
    const std::optional<std::vector<MenuNode>>& last_popup() const { return popup_; }
    const std::optional<Point>& last_popup_position() const { return popup_at_; }
    const std::vector<MenuNode>& menu_bar() const { return menu_bar_; }
    void activate_popup_item(const std::string& id) {
        if (popup_activate_) popup_activate_(id);
    }
    void activate_menu_bar_item(const std::string& id) {
        if (bar_activate_) bar_activate_(id);
    }

  private:
    void raise(WindowEventKind kind);
    double title_bar() const { return options_.decorations ? kTitleBarHeight : 0; }

    WindowOptions options_;
    bool visible_;
    bool focused_ = false;
    bool ignore_cursor_ = false;
    WebWindow* owner_ = nullptr;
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
    std::function<void(PageCall)> call_handler_;
    std::shared_ptr<FakePage> page_;
    int documents_ = 0;
};

class FakeWebViewHost final : public WebViewHost {
  public:
    Result<void> register_scheme(const std::string& scheme, SchemeHandler handler) override;
    Result<std::unique_ptr<WebWindow>> create_window(const WindowOptions& options) override;
    void set_content_boundary(ContentBoundary boundary) override;
    std::vector<MonitorInfo> monitors() const override;
    Point cursor_position() const override;
};

// The boundary the last application set. Any thread.
ContentBoundary content_boundary();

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
// Makes the next create_window of a window labelled `label` fail with `text`.
void fail_window_for_testing(std::string label, std::string text);
// The value system_icon_size() answers (32 until set). Any thread.
void set_system_icon_size(int pixels);

}  // namespace platform::fake
