// The single-instance hand-over over its real socket, within one test process (the lock is per
// open file, so a second claim here is a later start): what a later start sends arrives byte for
// byte, UTF-8 or not, and a slow later start holds up no other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/SingleInstance.h"

namespace {

using namespace std::chrono_literals;
using platform::InstanceMessage;

// A claim under a private runtime folder, and the messages its later starts handed over.
class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/tavrix-instance-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        runtime_ = dir;
        setenv("XDG_RUNTIME_DIR", dir, 1);
        auto claim =
            platform::claim_single_instance(kId, {{"tavrix"}, "/"}, [this](InstanceMessage m) {
                std::lock_guard guard(mutex_);
                received_.push_back(std::move(m));
                arrived_.notify_all();
            });
        ASSERT_TRUE(claim) << claim.error().text;
        ASSERT_TRUE(claim->primary);
        primary_ = std::move(claim->primary);
    }
    void TearDown() override {
        primary_.reset();
        std::filesystem::remove_all(runtime_);
    }

    // Waits up to 5 s for `count` messages.
    std::vector<InstanceMessage> received(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, 5s, [&] { return received_.size() >= count; });
        return received_;
    }

    [[nodiscard]] std::string socket_path() const {
        return runtime_ + "/" + kId + "/instance.sock";
    }

    static constexpr const char* kId = "tech.tavrix.instance-test";
    std::string runtime_;
    std::unique_ptr<platform::SingleInstance> primary_;
    std::mutex mutex_;  // guards received_
    std::condition_variable arrived_;
    std::vector<InstanceMessage> received_;
};

TEST_F(SingleInstance, ALaterStartHandsOverItsBytesUnchanged) {
    const InstanceMessage sent{
        {"tavrix", "tavrix://room/\xff\xfe", "\xc3\x28", "", "--x=\xe9t\xe9"},
        "/home/\xe9l\xe8ve/\x80"};
    auto later = platform::claim_single_instance(kId, sent, [](InstanceMessage) {});
    ASSERT_TRUE(later) << later.error().text;
    EXPECT_FALSE(later->primary) << "a later start ends";
    auto got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, sent.args);
    EXPECT_EQ(got[0].cwd, sent.cwd);
}

TEST_F(SingleInstance, ASlowLaterStartHoldsUpNoOtherAndIsDroppedAtItsDeadline) {
    // A same-user process that connects and trickles a byte every 300 ms, never finishing: a
    // wait per read would keep it served for ever.
    int slow = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(slow, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && send(slow, "\x02", 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(300ms);
    });
    std::this_thread::sleep_for(100ms);  // the primary has taken the slow one up

    auto later = platform::claim_single_instance(kId, {{"tavrix", "tavrix://room/7"}, "/"},
                                                 [](InstanceMessage) {});
    EXPECT_TRUE(later) << later.error().text;
    EXPECT_TRUE(later && !later->primary);
    auto got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args[1], "tavrix://room/7");

    // The slow one is cut off once its time for a whole message is up, unanswered.
    timeval limit{5, 0};
    setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char answer[4];
    const auto n = recv(slow, answer, sizeof answer, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "closed without an answer: " << n;
    stop = true;
    trickle.join();
    close(slow);
    EXPECT_EQ(received(1).size(), 1u);
}

TEST(InstanceMessage, OnlyWholeMessagesDecode) {
    const InstanceMessage message{{"tavrix", "\xff", ""}, "/\x80"};
    const auto bytes = platform::encode_instance_message(message);
    auto back = platform::decode_instance_message(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, message.args);
    EXPECT_EQ(back->cwd, message.cwd);

    const std::string huge_count("\xff\xff\xff\x7f\x00\x00\x00\x00", 8);
    const std::string huge_length("\x01\x00\x00\x00\xff\xff\xff\xff", 8);
    for (const std::string& broken :
         {std::string(), bytes.substr(0, bytes.size() - 1), bytes + "x", huge_count, huge_length})
        EXPECT_FALSE(platform::decode_instance_message(broken)) << ::testing::PrintToString(broken);
}

}  // namespace
