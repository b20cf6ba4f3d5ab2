/*
 * Sends messages from the client to one document's page over a nonblocking SOCK_SEQPACKET socket,
 * and runs the hub thread that serves every such link. A sender on any thread calls enqueue, which
 * sends at once when nothing waits; otherwise it queues the message under the link's mutex and
 * wakes the hub. Each round, the hub's thread polls the eventfd and every open link's socket, then
 * calls on_io on each link, which reads slot releases and flushes the queue in order. Payloads
 * above the inline limit go through shared-memory slots, and a slot's memfd travels with the first
 * header that uses it.
 */
#include "PageLink.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::linux_x11 {
namespace {

namespace pl = page_link;

constexpr std::size_t kPage = 4096;
constexpr const char* kGoneText = "the page is gone";
constexpr const char* kLogDomain = "atrium-pagelink";

// Rounds up to a multiple of kPage, so a grown slot has some room to spare: 70000 bytes become 18
// pages (73728 bytes), and 4096 stays 4096.
std::size_t round_up(std::size_t n) {
    return (n + kPage - 1) / kPage * kPage;
}

// Sends one datagram without waiting, with `fd` as its one passed descriptor when >= 0.
ssize_t send_datagram(int socket, const pl::Header& header, std::span<const std::uint8_t> payload,
                      int fd) {
    iovec iov[2] = {{const_cast<pl::Header*>(&header), sizeof header},
                    {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    // Room for exactly one passed descriptor; it is attached only when fd >= 0, otherwise
    // msg_control stays null.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // MSG_DONTWAIT makes a full socket fail with EAGAIN instead of blocking, and MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error instead of SIGPIPE.
    return sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// ---- PageLink ------------------------------------------------------------------------------

PageLink::PageLink(std::string document, std::string url, int fd, std::weak_ptr<PageLinkHub> hub,
                   std::size_t queue_limit)
    : document_(std::move(document)),
      url_(std::move(url)),
      fd_(fd),
      hub_(std::move(hub)),
      queue_limit_(queue_limit) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// The socket is closed only here; close() merely shuts it down, so fd_ stays valid for the hub's
// poll until the link is destroyed.
PageLink::~PageLink() {
    for (auto& slot : slots_) {
        if (slot.map) munmap(slot.map, slot.capacity);
        if (slot.memfd >= 0) ::close(slot.memfd);
    }
    ::close(fd_);
}

Result<void> PageLink::send_binary(std::uint32_t channel, std::span<const std::uint8_t> data) {
    return enqueue(pl::Kind::Binary, channel, data);
}

Result<void> PageLink::send_text(std::string_view text) {
    return enqueue(pl::Kind::Text, 0,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The payload is '1' or '0' followed by the JSON, sent with the call's number as the channel: ok
// with "{}" for call 7 sends the three bytes "1{}" on channel 7.
Result<void> PageLink::send_reply(std::uint32_t call, bool ok, std::string_view json) {
    std::string reply;
    reply.reserve(json.size() + 1);
    reply += ok ? '1' : '0';
    reply += json;
    return enqueue(pl::Kind::Reply, call,
                   std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
}

Result<void> PageLink::enqueue(pl::Kind kind, std::uint32_t channel,
                               std::span<const std::uint8_t> data) {
    {
        std::lock_guard guard(mutex_);
        if (!open_.load()) return fail(kGoneText);
        Outgoing message{kind, channel, {}, data.size()};
        // A direct send is tried only when nothing waits, so a new message never overtakes queued
        // ones.
        if (pending_.empty()) {
            switch (try_send(message, data)) {
                case Sent::Done:
                    return {};
                case Sent::Broken:
                    close_locked();
                    return fail(kGoneText);
                case Sent::WouldBlock:
                    break;
            }
        }
        // The bytes the queue would hold: zero when try_send has already copied the message into a
        // slot, whose memory then holds them.
        const std::size_t held = message.slot < 0 ? data.size() : 0;
        // The test passes while the queue is empty, so a single message waits whatever its size;
        // with the 64 MB default and 60 MB waiting, a further 8 MB message closes the link
        // instead.
        if (pending_bytes_ > 0 && pending_bytes_ + held > queue_limit_) {
            // The page has stopped reading: it is treated as gone, once. (One message may wait
            // whatever its size.)
            g_log(kLogDomain, G_LOG_LEVEL_MESSAGE,
                  "the page of document %s stopped reading: %zu bytes wait for it; its link is "
                  "closed",
                  document_.c_str(), pending_bytes_);
            close_locked();
            return fail(kGoneText);
        }
        // data belongs to the caller, so an inline message, or a large one that found no free
        // slot, keeps its own copy.
        if (message.slot < 0) message.bytes.assign(data.begin(), data.end());
        pending_bytes_ += message.bytes.size();
        pending_.push_back(std::move(message));
    }
    // The hub is woken outside the lock, so it rebuilds its poll set and asks wants_write()
    // afresh.
    wake_hub();
    return {};
}

// WouldBlock covers two cases. A full socket sets blocked_on_socket_, so the hub polls for
// POLLOUT. No free slot waits for a SlotFree arriving on POLLIN.
PageLink::Sent PageLink::try_send(Outgoing& message, std::span<const std::uint8_t> data) {
    if (message.slot >= 0) return send_header(message);
    if (message.length <= pl::kInlineLimit) {
        pl::Header header;
        header.kind = static_cast<std::uint32_t>(message.kind);
        header.channel = message.channel;
        header.length = message.length;
        ssize_t n = send_datagram(fd_, header, data, -1);
        if (n >= 0) return Sent::Done;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            blocked_on_socket_ = true;
            return Sent::WouldBlock;
        }
        return Sent::Broken;
    }
    auto free_slot =
        std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
    if (free_slot == slots_.end()) return Sent::WouldBlock;  // the hub sends it after a release
    Slot& slot = *free_slot;
    // A slot that is too small gets a new, larger memfd; memory_sent starts false, so the next
    // header passes the memfd to the extension with kFlagNewMemory.
    if (slot.capacity < message.length) {
        const std::size_t capacity = round_up(message.length);
        int memfd = memfd_create("atrium-page-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memfd < 0) return Sent::Broken;
        if (ftruncate(memfd, static_cast<off_t>(capacity)) != 0) {
            ::close(memfd);
            return Sent::Broken;
        }
        fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        void* map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        if (map == MAP_FAILED) {
            ::close(memfd);
            return Sent::Broken;
        }
        // The old memory is released only after the new one is mapped, so a failure leaves the
        // slot as it was.
        if (slot.map) munmap(slot.map, slot.capacity);
        if (slot.memfd >= 0) ::close(slot.memfd);
        slot = Slot{memfd, static_cast<std::uint8_t*>(map), capacity, false, false};
    }
    std::memcpy(slot.map, data.data(), message.length);
    slot.busy = true;
    // The slot's index is stored and the queued copy is dropped, so a retry from flush() sends
    // only the header.
    message.slot = static_cast<int>(free_slot - slots_.begin());
    message.bytes.clear();
    message.bytes.shrink_to_fit();
    return send_header(message);
}

PageLink::Sent PageLink::send_header(Outgoing& message) {
    Slot& slot = slots_[static_cast<std::size_t>(message.slot)];
    pl::Header header;
    header.kind = static_cast<std::uint32_t>(message.kind);
    header.channel = message.channel;
    header.slot = static_cast<std::uint32_t>(message.slot);
    header.length = message.length;
    if (!slot.memory_sent) {
        header.flags = pl::kFlagNewMemory;
        header.capacity = slot.capacity;
    }
    // memory_sent becomes true only after a successful send, so a header that blocked still
    // carries the memfd when it is retried.
    ssize_t n = send_datagram(fd_, header, {}, slot.memory_sent ? -1 : slot.memfd);
    if (n >= 0) {
        slot.memory_sent = true;
        return Sent::Done;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        blocked_on_socket_ = true;
        return Sent::WouldBlock;
    }
    return Sent::Broken;
}

void PageLink::flush() {
    // The flag is cleared first and set again by any send that finds the socket full, so the hub
    // stops asking for POLLOUT once the queue drains or waits only for a slot.
    blocked_on_socket_ = false;
    while (!pending_.empty() && open_.load()) {
        Outgoing& front = pending_.front();
        const std::size_t held = front.bytes.size();
        switch (try_send(front, front.bytes)) {
            case Sent::Done:
                pending_bytes_ -= held;
                pending_.pop_front();
                break;
            case Sent::WouldBlock:
                // Copied into a slot meanwhile: the queue no longer holds its bytes.
                pending_bytes_ -= held - front.bytes.size();
                return;
            case Sent::Broken:
                close_locked();
                return;
        }
    }
}

void PageLink::close() {
    {
        std::lock_guard guard(mutex_);
        close_locked();
    }
    wake_hub();
}

void PageLink::close_locked() {
    // The exchange makes every later call return at once. shutdown, not close, lets the extension
    // see the end while fd_ stays pollable.
    if (!open_.exchange(false)) return;
    pending_.clear();
    pending_bytes_ = 0;
    shutdown(fd_, SHUT_RDWR);
}

void PageLink::wake_hub() const {
    if (auto hub = hub_.lock()) hub->wake();
}

bool PageLink::wants_write() {
    std::lock_guard guard(mutex_);
    // Only a full socket asks for POLLOUT; a queue waiting for a free slot is driven by POLLIN
    // instead.
    return blocked_on_socket_ && !pending_.empty();
}

bool PageLink::on_io(short revents) {
    std::lock_guard guard(mutex_);
    if (!open_.load()) return false;
    if (revents & POLLIN) {
        for (;;) {
            pl::Header header;
            ssize_t n = recv(fd_, &header, sizeof header, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            // With SOCK_SEQPACKET, a recv of 0 means the extension closed its end.
            if (n <= 0) {
                close_locked();
                return false;
            }
            // Anything other than a whole SlotFree header naming an existing slot is ignored.
            if (n == static_cast<ssize_t>(sizeof header) &&
                header.kind == static_cast<std::uint32_t>(pl::Kind::SlotFree) &&
                header.slot < slots_.size()) {
                slots_[header.slot].busy = false;
            }
        }
    } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // Hang-up or error is checked only without POLLIN: readable data is drained first, and the
        // end then shows as a recv of 0.
        close_locked();
        return false;
    }
    // The queue is flushed after every round, even with no event, because a freed slot or room in
    // the socket may let it move.
    flush();
    return open_.load();
}

// ---- PageLinkHub ---------------------------------------------------------------------------

PageLinkHub::PageLinkHub() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The thread is stopped and joined before the links are closed, so run() never touches a link or
// wake_fd_ while they are torn down.
PageLinkHub::~PageLinkHub() {
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& link : links_) link->close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PageLinkHub::add(std::shared_ptr<PageLink> link) {
    {
        std::lock_guard guard(mutex_);
        links_.push_back(std::move(link));
    }
    // Only the first add starts the thread; the test is not locked, so add must stay on one
    // thread.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "atrium-pagelink");
            run();
        });
    }
    wake();
}

void PageLinkHub::wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
}

// Each round drops closed links and copies the list, so on_io runs without the hub's mutex while
// add() may change links_.
void PageLinkHub::run() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<PageLink>> polled;
    while (!stop_.load()) {
        {
            std::lock_guard guard(mutex_);
            std::erase_if(links_, [](const auto& link) { return !link->is_open(); });
            polled = links_;
        }
        // Entry 0 is the eventfd; link i sits at fds[i + 1].
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        for (auto& link : polled) {
            fds.push_back(pollfd{
                link->fd(), static_cast<short>(POLLIN | (link->wants_write() ? POLLOUT : 0)), 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            // Reading resets the eventfd's counter, so several wakes cost one round of poll.
            [[maybe_unused]] auto n = read(wake_fd_, &count, sizeof count);
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // Every link gets a turn, so that messages queued by senders go out.
            (void)polled[i]->on_io(fds[i + 1].revents);
        }
        // Drops this round's references, so a link erased in the next round can be destroyed.
        polled.clear();
    }
}

}  // namespace platform::linux_x11
