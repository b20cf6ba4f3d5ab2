// The client's end of a document link against a socket that plays the web-process extension:
// a slow page makes messages wait in order, none is lost, a closed page fails the sender, and a
// page that stops reading is treated as gone once its queue passes the limit; call answers
// travel in order with the rest.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <tuple>

#include "PageLink.h"

namespace {

namespace pl = platform::linux_x11::page_link;
using platform::linux_x11::PageLink;
using platform::linux_x11::PageLinkHub;

struct Received {
    pl::Kind kind;
    std::uint32_t channel;
    std::vector<std::uint8_t> bytes;
};

// The extension's side: reads datagrams, copies slot contents out, answers slot releases.
class FakeExtension {
  public:
    explicit FakeExtension(int fd) : fd_(fd) {}
    ~FakeExtension() {
        for (auto& [map, size] : maps_)
            if (map) munmap(map, size);
        if (fd_ >= 0) close(fd_);
    }

    // Blocks for one message; false when the client closed the link.
    bool receive(Received& out, bool release_slot = true) {
        std::vector<std::uint8_t> buffer(pl::kMaxDatagram);
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &msg, 0);
        if (n <= 0) return false;
        pl::Header header;
        std::memcpy(&header, buffer.data(), sizeof header);
        out.kind = static_cast<pl::Kind>(header.kind);
        out.channel = header.channel;
        if (header.slot == pl::kNoSlot) {
            out.bytes.assign(buffer.begin() + sizeof header, buffer.begin() + n);
            return true;
        }
        auto& [map, size] = maps_[header.slot];
        if (header.flags & pl::kFlagNewMemory) {
            int memfd = -1;
            std::memcpy(&memfd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof memfd);
            if (map) munmap(map, size);
            size = header.capacity;
            map = mmap(nullptr, size, PROT_READ, MAP_SHARED, memfd, 0);
            close(memfd);
        }
        auto* data = static_cast<const std::uint8_t*>(map);
        out.bytes.assign(data, data + header.length);
        if (release_slot) release(header.slot);
        return true;
    }

    void release(std::uint32_t slot) {
        pl::Header free;
        free.kind = static_cast<std::uint32_t>(pl::Kind::SlotFree);
        free.slot = slot;
        ASSERT_EQ(send(fd_, &free, sizeof free, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof free));
    }

    void close_now() {
        close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    std::array<std::pair<void*, std::size_t>, pl::kSlots> maps_{};
};

std::vector<std::uint8_t> message(std::size_t size, int n) {
    std::vector<std::uint8_t> m(size, static_cast<std::uint8_t>(n));
    m.front() = static_cast<std::uint8_t>(n);
    m.back() = static_cast<std::uint8_t>(n * 7);
    return m;
}

class PageLinkTest : public ::testing::Test {
  protected:
    PageLinkTest() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        link_ = std::make_shared<PageLink>("doc", "atrium://localhost/", fds[0], hub_);
        hub_->add(link_);
        page_ = std::make_unique<FakeExtension>(fds[1]);
    }

    std::shared_ptr<PageLinkHub> hub_ = std::make_shared<PageLinkHub>();
    std::shared_ptr<PageLink> link_;
    std::unique_ptr<FakeExtension> page_;
};

TEST_F(PageLinkTest, ASlowPageGetsEveryMessageInOrder) {
    constexpr int kMessages = 40;
    // Large ones go through the three slots, small ones inline; all are sent before the page
    // reads anything, so most must wait for slot releases or socket room.
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < kMessages; ++i) {
        sent.push_back(message(
            i % 3 == 0 ? 100 : (i % 3 == 1 ? 3 * 1024 * 1024 + i : pl::kInlineLimit + 1), i));
        ASSERT_TRUE(link_->send_binary(static_cast<std::uint32_t>(i), sent.back())) << i;
    }
    ASSERT_TRUE(link_->send_text(R"({"kind":"event"})"));
    for (int i = 0; i < kMessages; ++i) {
        Received got;
        ASSERT_TRUE(page_->receive(got)) << i;
        EXPECT_EQ(got.kind, pl::Kind::Binary);
        EXPECT_EQ(got.channel, static_cast<std::uint32_t>(i));
        EXPECT_EQ(got.bytes, sent[i]) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Received text;
    ASSERT_TRUE(page_->receive(text));
    EXPECT_EQ(text.kind, pl::Kind::Text);
    EXPECT_EQ(std::string(text.bytes.begin(), text.bytes.end()), R"({"kind":"event"})");
}

TEST_F(PageLinkTest, CallAnswersKeepTheirOrderWithOtherMessagesAndALargeOneTakesASlot) {
    const std::string large = "\"" + std::string(pl::kInlineLimit, 'x') + "\"";
    ASSERT_TRUE(link_->send_text(R"({"kind":"event"})"));
    ASSERT_TRUE(link_->send_reply(3, true, "{}"));
    ASSERT_TRUE(link_->send_reply(4, false, R"("refused")"));
    ASSERT_TRUE(link_->send_reply(5, true, large));
    const std::vector<std::tuple<pl::Kind, std::uint32_t, std::string>> expected = {
        {pl::Kind::Text, 0, R"({"kind":"event"})"},
        {pl::Kind::Reply, 3, "1{}"},
        {pl::Kind::Reply, 4, R"(0"refused")"},
        {pl::Kind::Reply, 5, "1" + large},
    };
    for (const auto& [kind, channel, bytes] : expected) {
        Received got;
        ASSERT_TRUE(page_->receive(got)) << channel;
        EXPECT_EQ(got.kind, kind) << channel;
        EXPECT_EQ(got.channel, channel);
        EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), bytes) << channel;
    }
}

TEST_F(PageLinkTest, ASlotIsReusedOnlyAfterItsRelease) {
    const auto big = message(2 * 1024 * 1024, 1);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(link_->send_binary(7, message(big.size(), i)));
    std::vector<Received> held(3);
    for (auto& r : held) ASSERT_TRUE(page_->receive(r, false));  // the page keeps all three slots
    // The fourth waits; releasing one slot lets it through, and the held copies stayed intact.
    page_->release(1);
    Received fourth;
    ASSERT_TRUE(page_->receive(fourth));
    EXPECT_EQ(fourth.bytes, message(big.size(), 3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(held[i].bytes, message(big.size(), i));
}

TEST_F(PageLinkTest, SendersFailOnceThePageIsGone) {
    ASSERT_TRUE(link_->send_binary(1, message(10, 1)));
    page_->close_now();
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !link_->send_binary(1, message(10, 1));
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(link_->is_open());
    auto text = link_->send_text("x");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text, "the page is gone");
}

TEST_F(PageLinkTest, ClosingTheLinkEndsThePagesSocket) {
    link_->close();
    Received got;
    EXPECT_FALSE(page_->receive(got));
    EXPECT_FALSE(link_->send_binary(1, message(10, 1)));
}

// Counts the messages of the page link's log domain while it lives.
class PageLinkLog {
  public:
    PageLinkLog() {
        id_ = g_log_set_handler(
            "atrium-pagelink", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
                static_cast<std::atomic<int>*>(count)->fetch_add(1);
            },
            &count_);
    }
    ~PageLinkLog() { g_log_remove_handler("atrium-pagelink", id_); }
    int count() const { return count_.load(); }

  private:
    guint id_ = 0;
    std::atomic<int> count_{0};
};

TEST(PageLinkQueue, AHungPageIsTreatedAsGoneOnceItsQueuePassesTheLimit) {
    constexpr std::size_t kLimit = 1024 * 1024;
    constexpr std::size_t kFrame = 256 * 1024;  // beyond the inline limit: slots, then the queue
    PageLinkLog log;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto hub = std::make_shared<PageLinkHub>();
    auto link = std::make_shared<PageLink>("doc", "atrium://localhost/", fds[0], hub, kLimit);
    hub->add(link);
    FakeExtension page(fds[1]);  // never reads: the web process hangs

    int accepted = 0;
    while (accepted < 100 && link->send_binary(1, message(kFrame, accepted))) ++accepted;
    // The slots hold the first frames; the queue holds at most the limit.
    EXPECT_GE(accepted, static_cast<int>(kLimit / kFrame));
    EXPECT_LE(accepted, static_cast<int>(pl::kSlots + kLimit / kFrame));
    EXPECT_FALSE(link->is_open());
    for (int i = 0; i < 5; ++i) {
        auto again = link->send_binary(1, message(kFrame, i));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text, "the page is gone");
    }
    EXPECT_EQ(log.count(), 1);
}

}  // namespace
