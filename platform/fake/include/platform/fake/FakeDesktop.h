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

    FakePage(std::string document, std::string url) : document_(std::move(document)), url_(std::move(url)) {}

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
    void set_call_handler(std::function<void(PageCall)> handler) override { call_handler_ = std::move(handler); }

    // The page: its current document, a new document (closing the current one), and a call
    // made by the current document as the framework's page script makes it. Main thread.
    [[nodiscard]] std::shared_ptr<FakePage> page() const { return page_; }
    std::shared_ptr<FakePage> open_document(std::string url);
    std::shared_ptr<FakeCall> call(std::string command, std::variant<std::string, std::vector<std::uint8_t>> body);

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
    std::function<void(PageCall)> call_handler_;
    std::shared_ptr<FakePage> page_;
    int documents_ = 0;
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

}  // namespace platform::fake
