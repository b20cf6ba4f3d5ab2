// The FIFOs that carry a recording's sound to the encoder: a reader sees the end of its input
// once the writer closes, FIFOs left by processes that ended are cleared, and without a runtime
// folder the private folder lies under the user's home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/AudioPipe.h"
#include "platform/PrivateFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private runtime folder (and home) for the length of a test.
class AudioPipes : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/audio-pipe-test-XXXXXX";
        root_ = ::mkdtemp(name);
        fs::create_directory(root_ + "/run");
        fs::permissions(root_ + "/run", fs::perms::owner_all);
        keep("XDG_RUNTIME_DIR", root_ + "/run");
        keep("HOME", root_ + "/home");
        keep("XDG_CACHE_HOME", std::nullopt);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        fs::remove_all(root_);
    }
    void keep(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // The pid of a process that has ended.
    static pid_t ended_pid() {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }

    std::string root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AudioPipes, AReaderSeesTheEndOfItsInputOnceTheWriterClosesWhileThePipeObjectLives) {
    auto pipe = platform::AudioPipe::create("tavrix-mic-" + std::to_string(::getpid()));
    ASSERT_TRUE(pipe) << pipe.error().text;
    std::thread writer([&] {
        ASSERT_TRUE((*pipe)->wait_for_reader(5s).value_or(false));
        const std::uint8_t bytes[] = {1, 2, 3};
        ASSERT_TRUE((*pipe)->write(bytes));
        (*pipe)->close();
    });
    const int fd = ::open((*pipe)->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[8];
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(fd, buffer + got, sizeof buffer - got)) > 0;)
        got += static_cast<std::size_t>(n);
    EXPECT_EQ(got, 3u) << "then the end of the input";
    ::close(fd);
    writer.join();
    EXPECT_NE((*pipe)->handle(), 0u) << "the connection's value stays for the records";
    EXPECT_FALSE(fs::exists((*pipe)->path()));
}

TEST_F(AudioPipes, FifosOfProcessesThatEndedAreClearedAndLiveOnesKept) {
    const std::string dir = root_ + "/run/tavrix";
    ASSERT_TRUE(platform::ensure_private_folder(dir));
    const std::string own = "tavrix-mic-" + std::to_string(::getpid());
    const std::string dead = dir + "/tavrix-mic-" + std::to_string(ended_pid());
    const std::string alive = dir + "/tavrix-mic-1";  // init runs as long as the machine does
    const std::string other = dir + "/notes-1";
    for (const auto& path : {dir + "/" + own, dead, alive, other})
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;

    // One left by an earlier process of this same id, which no live pipe of ours holds.
    auto pipe = platform::AudioPipe::create(own);
    ASSERT_TRUE(pipe) << pipe.error().text;
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(other));

    auto again = platform::AudioPipe::create(own);
    ASSERT_FALSE(again) << "a live pipe of this process keeps its path";
    EXPECT_EQ(again.error().text, "File exists");
    (*pipe)->cancel();
    EXPECT_TRUE(platform::AudioPipe::create(own));
}

TEST_F(AudioPipes, WithoutARuntimeFolderThePipesLieInAPrivateFolderUnderTheHome) {
    ::unsetenv("XDG_RUNTIME_DIR");
    auto pipe = platform::AudioPipe::create("tavrix-mic-" + std::to_string(::getpid()));
    ASSERT_TRUE(pipe) << pipe.error().text;
    EXPECT_EQ((*pipe)->path(), root_ + "/home/.cache/tavrix-runtime/tavrix/tavrix-mic-" +
                                   std::to_string(::getpid()));
    EXPECT_EQ(fs::status(root_ + "/home/.cache/tavrix-runtime").permissions() & fs::perms::all,
              fs::perms::owner_all);
}

}  // namespace
