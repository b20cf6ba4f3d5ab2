// The client as it ships, end to end: built as it is built (in CI, the release preset: no test
// hooks, no development mode), laid out by `cmake --install --strip` into a fresh prefix as the
// README says, started from there with a room link and nothing else. Its pages come from the
// embedded table, and what they show is read through the accessibility bus, as a screen reader
// would. CI runs this on the release build (`.ci/run`); under scripts/test it runs on the Debug
// build.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/ClientFixture.h"
#include "support/PageDocuments.h"
#include "support/Subprocess.h"
#include "support/WindowManager.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PageDocument;
using testing_support::shell;
using testing_support::Subprocess;
using testing_support::wait_until;

constexpr auto kShowLimit = 45s;
constexpr const char* kRoomTitle = "Tavrix — вход в комнату";

class ShippedClient : public testing_support::ClientFixture {
  protected:
    // The headings of the room page the client shows, or empty while it shows none.
    static std::vector<std::string> room_page_headings(int pid) {
        for (const PageDocument& document : testing_support::page_documents_of(pid))
            if (document.title == kRoomTitle) return document.headings;
        return {};
    }
};

TEST_F(ShippedClient, OpensTheRoomOfItsLinkTakesLaterStartsAndEndsInOrder) {
    testing_support::TempDir prefix;
    const auto& p = prefix.path();
    shell("'" CMAKE_COMMAND "' --install '" TAVRIX_BUILD_DIR "' --strip --prefix " + p +
          " >/dev/null 2>&1");
    const std::string tavrix = p + "/bin/tavrix";
    ASSERT_TRUE(std::filesystem::exists(tavrix));
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime_.path(), "HOME=" + home_.path(),
                                       "XDG_CONFIG_HOME=" + home_.path() + "/.config",
                                       "NO_AT_BRIDGE=0"};

    // The link it was started with opens its room, and only the room's page shows.
    Subprocess client({tavrix, "tavrix://room/abc-123"}, env);
    std::vector<std::string> headings;
    EXPECT_TRUE(wait_until([&] { return !(headings = room_page_headings(client.pid())).empty(); },
                           kShowLimit))
        << client.stderr_text();
    EXPECT_EQ(headings, std::vector<std::string>{"abc-123"});

    // A later start with a link brings the closed (here: minimized) window back and ends.
    std::string id;
    ASSERT_TRUE(
        wait_until([&] { return !(id = main_window_of(client.pid())).empty(); }, kShowLimit));
    ASSERT_TRUE(testing_support::close_through_window_manager(id));
    ASSERT_TRUE(wait_until([&] { return main_window_of(client.pid()).empty(); }, 10s));
    Subprocess second({tavrix, "tavrix://room/other"}, env);
    EXPECT_EQ(second.wait_for_exit(20s), 0) << second.stderr_text();
    EXPECT_TRUE(wait_until([&] { return main_window_of(client.pid()) == id; }, 10s));

    // A later start whose link and folder are not UTF-8 hands them over and ends too.
    const std::string odd_dir = p + "/\xe9t\xe9";
    std::filesystem::create_directory(odd_dir);
    Subprocess third({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" \"$2\"", odd_dir, tavrix,
                      "tavrix://room/\xff\xfe"},
                     env);
    EXPECT_EQ(third.wait_for_exit(20s), 0) << third.stderr_text();
    EXPECT_EQ(room_page_headings(client.pid()), std::vector<std::string>{"abc-123"})
        << "later starts' links stay out of the page";

    client.send_signal(SIGTERM);
    EXPECT_EQ(client.wait_for_exit(20s), 0) << client.stderr_text();
}

}  // namespace
