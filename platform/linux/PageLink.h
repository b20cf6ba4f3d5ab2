// The client's end of one document's link to the web-process extension (PageLinkProtocol.h),
// and the hub whose thread serves every link: it reads the extension's slot releases, sends
// what waits for a free slot or for room in the socket, and notices a closed link.
//
// A document's queue is bounded by kPageQueueLimit bytes; a send that would pass it closes the
// link as if the page had gone, and says so once in the log (domain "atrium-pagelink").
//
// Threads: PageLink's PageConnection methods run on any thread (senders); on_io() and
// wants_write() only on the hub's thread ("atrium-pagelink"). The hub is owned by the web-view
// host; its destructor stops and joins the thread.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PageLinkProtocol.h"
#include "platform/WebView.h"

namespace platform::linux_x11 {

class PageLinkHub;

// How many bytes of messages may wait for one document. A page that stops reading (a hung web
// process) would otherwise make its queue grow without end: a share alone sends a frame of about
// 8 MB a second. Passing the limit counts as the page being gone.
inline constexpr std::size_t kPageQueueLimit = 64 * 1024 * 1024;

class PageLink final : public PageConnection {
  public:
    // Takes over `fd`, the client's end of the document's socket.
    PageLink(std::string document, std::string url, int fd, std::weak_ptr<PageLinkHub> hub,
             std::size_t queue_limit = kPageQueueLimit);
    ~PageLink() override;

    const std::string& document() const override { return document_; }
    const std::string& url() const override { return url_; }
    bool is_open() const override { return open_.load(); }
    Result<void> send_binary(std::uint32_t channel, std::span<const std::uint8_t> data) override;
    Result<void> send_text(std::string_view text) override;

    // Answers the document's call `call` (its number in the invoke message): success with a
    // JSON text, or failure with the error as JSON. Any thread.
    Result<void> send_reply(std::uint32_t call, bool ok, std::string_view json);

    // Ends the link: queued messages are dropped and the extension sees the socket close.
    // Any thread.
    void close();

    // Hub thread: the socket, whether the link waits for room in it, and one round of I/O
    // after poll() reported `revents`. on_io answers false once the link is closed.
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool wants_write();
    [[nodiscard]] bool on_io(short revents);

  private:
    struct Slot {
        int memfd = -1;
        std::uint8_t* map = nullptr;
        std::size_t capacity = 0;
        bool busy = false;
        bool memory_sent = false;  // the extension has mapped this memfd
    };
    struct Outgoing {
        page_link::Kind kind;
        std::uint32_t channel;
        std::vector<std::uint8_t> bytes;  // empty once copied into `slot`
        std::size_t length = 0;
        int slot = -1;  // prepared in this slot, header not yet sent
    };
    enum class Sent { Done, WouldBlock, Broken };

    Result<void> enqueue(page_link::Kind kind, std::uint32_t channel,
                         std::span<const std::uint8_t> data);
    Sent try_send(Outgoing& message, std::span<const std::uint8_t> data);  // mutex_ held
    Sent send_header(Outgoing& message);                                   // mutex_ held
    void flush();                                                          // mutex_ held
    void close_locked();                                                   // mutex_ held
    void wake_hub() const;

    const std::string document_;
    const std::string url_;
    const int fd_;
    const std::weak_ptr<PageLinkHub> hub_;
    const std::size_t queue_limit_;
    std::atomic<bool> open_{true};

    std::mutex mutex_;  // guards everything below
    std::deque<Outgoing> pending_;
    std::size_t pending_bytes_ = 0;  // the bytes held by pending_
    std::array<Slot, page_link::kSlots> slots_{};
    bool blocked_on_socket_ = false;
};

class PageLinkHub : public std::enable_shared_from_this<PageLinkHub> {
  public:
    PageLinkHub();
    ~PageLinkHub();  // stops and joins the hub's thread

    // Serves `link` from now on; starts the thread on first use. Main thread.
    void add(std::shared_ptr<PageLink> link);
    // Makes the thread look at its links again. Any thread.
    void wake() const;

  private:
    void run();

    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards links_
    std::vector<std::shared_ptr<PageLink>> links_;
    std::thread thread_;
};

}  // namespace platform::linux_x11
