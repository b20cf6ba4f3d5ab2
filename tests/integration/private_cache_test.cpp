// The client's own cache folder: its web processes, where the sandbox runs them, reach only that
// folder, not the user's whole cache folder; the programs it starts (a child process, the
// desktop's handler of an address) get the user's own XDG_CACHE_HOME back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/DesktopOpen.h"
#include "platform/Process.h"
#include "support/ClientFixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::wait_until;

// The mount points under `prefix` of every process that mounts something there.
std::set<std::string> mounts_under(const std::string& prefix) {
    // Each /proc entry that is not a process has no readable mountinfo, so its loop reads nothing.
    // The prefix is compared as plain text.
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            // The first five fields of a mountinfo line are the mount id, the parent id,
            // major:minor, the root and the mount point. Only the fifth is kept.
            fields >> id >> parent >> device >> root >> point;
            if (point.starts_with(prefix)) found.insert(point);
        }
    }
    return found;
}

class WebSandbox : public testing_support::ClientFixture {};

TEST_F(WebSandbox, WebProcessesReachOnlyTheClientsOwnCacheFolder) {
    // The cache lies inside the fixture's home. another-program is a sibling folder of the
    // client's own, which the web processes must not reach.
    const auto cache = home_.path() + "/.cache";
    fs::create_directories(cache + "/another-program");
    auto client = start_client({"XDG_CACHE_HOME=" + cache});
    std::set<std::string> mounts;
    // Polls for up to 30 s until some process mounts something under the home. If none ever does,
    // the web processes are taken to be unsandboxed and the test is skipped.
    const bool sandboxed =
        wait_until([&] { return !(mounts = mounts_under(home_.path())).empty(); }, 30s);
    if (!sandboxed) GTEST_SKIP() << "the web processes run without a sandbox here";
    EXPECT_TRUE(mounts.contains(cache + "/tavrix")) << testing::PrintToString(mounts);
    EXPECT_FALSE(mounts.contains(cache)) << testing::PrintToString(mounts);
    EXPECT_FALSE(mounts.contains(home_.path())) << testing::PrintToString(mounts);
    // owner_all is 0700: only the owner may read, write or enter the client's cache folder.
    EXPECT_EQ(fs::status(cache + "/tavrix").permissions(), fs::perms::owner_all);
}

// What a program the process starts sees of a variable ("unset" when it is not set).
std::string seen_by_child(const std::string& name = "XDG_CACHE_HOME") {
    auto child =
        platform::spawn_child("/bin/sh", {"-c", "printf '%s\\n' \"${" + name + "-unset}\""});
    if (!child) return "spawn failed: " + child.error().text;
    child->input.reset();
    std::string seen;
    while (auto event = child->events->next())
        if (event->kind == platform::ChildEvent::Kind::Stdout) seen = event->text;
    return seen;
}

// What the desktop's handler of https addresses sees, through a private XDG configuration
// whose handler is a script that writes its XDG_CACHE_HOME to a file.
std::string seen_by_handler(const std::string& root) {
    // mimeapps.list points https at test-handler.desktop, whose Exec runs the script with the
    // address. The script writes to a .part file and then renames it, so the wait for the log file
    // to exist never reads it half-written. The setenv calls change the whole process, which is
    // why this runs only inside in_own_process.
    const std::string config = root + "/config", data = root + "/data", log = root + "/seen";
    fs::create_directories(data + "/applications");
    fs::create_directories(config);
    const std::string handler = root + "/handler.sh";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"${XDG_CACHE_HOME-unset}\" > '" << log
                           << ".part' && mv '" << log << ".part' '" << log << "'\n";
    ::chmod(handler.c_str(), 0700);
    std::ofstream(data + "/applications/test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Handler\nExec=" << handler
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(config + "/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=test-handler.desktop\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    if (auto opened = platform::open_with_default_handler("https://example.test/"); !opened)
        return "open failed: " + opened.error().text;
    if (!wait_until([&] { return fs::exists(log); }, 10s)) return "the handler did not run";
    std::string seen;
    std::getline(std::ifstream(log), seen);
    return seen;
}

// Runs `check` in a process of its own (the environment it changes is the whole process's)
// and expects it to print nothing and end with 0. That process removes the folder `root`.
template <typename Check>
void in_own_process(const std::string& root, Check check) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The regex "^$" requires an empty stderr. std::_Exit skips destructors, which is why root is
    // removed by hand before it.
    EXPECT_EXIT(
        {
            const std::string problems = check();
            std::error_code ec;
            fs::remove_all(root, ec);
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST(PrivateCacheFolder, ProgramsTheClientStartsSeeTheUsersOwnValue) {
    struct Case {
        const char* name;
        std::optional<std::string> user_value;  // below the case's folder; none: unset
    };
    for (const Case& c : {Case{"set", "/cache"}, Case{"unset", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        in_own_process(root.path(), [&]() -> std::string {
            ::setenv("HOME", root.path().c_str(), 1);
            // "unset" is what seen_by_child and the handler script print when the variable is not
            // set.
            const std::string user = c.user_value ? root.path() + *c.user_value : "unset";
            if (c.user_value)
                ::setenv("XDG_CACHE_HOME", user.c_str(), 1);
            else
                ::unsetenv("XDG_CACHE_HOME");
            // With the variable set, this is root/cache/tavrix; with it unset, root/.cache/tavrix.
            const std::string own = (c.user_value ? user : root.path() + "/.cache") + "/tavrix";
            if (auto used = platform::use_private_cache_folder(); !used)
                return "refused: " + used.error().text;
            std::string problems;
            const char* now = std::getenv("XDG_CACHE_HOME");
            // The process itself must now use its own folder, while the child and the desktop
            // handler must see the user's value, or "unset".
            if (!now || now != own)
                problems += "the process's own: " + std::string(now ? now : "unset") + "\n";
            if (auto seen = seen_by_child(); seen != user) problems += "child: " + seen + "\n";
            if (auto seen = seen_by_handler(root.path()); seen != user)
                problems += "handler: " + seen + "\n";
            return problems;
        });
    }
}

TEST(PrivateCacheFolder, ALinkInItsPlaceIsRefusedAndNothingChanges) {
    TempDir root;
    in_own_process(root.path(), [&]() -> std::string {
        const std::string user = root.path() + "/cache";
        fs::create_directories(user);
        fs::create_directories(root.path() + "/elsewhere");
        // The client's folder name is taken by a link to another folder, so the call must fail.
        fs::create_directory_symlink(root.path() + "/elsewhere", user + "/tavrix");
        ::setenv("XDG_CACHE_HOME", user.c_str(), 1);
        auto used = platform::use_private_cache_folder();
        if (used) return "a link was taken";
        if (used.error().text != user + "/tavrix: not a folder but a link or a file")
            return "error: " + used.error().text;
        if (const char* now = std::getenv("XDG_CACHE_HOME"); !now || now != user)
            return "the variable changed";
        // A refused call must leave nothing behind in changed_variables.
        if (!platform::changed_variables().empty()) return "a change is remembered";
        return {};
    });
}

TEST(CpuPainting, PagesAndWindowsArePaintedOnTheCpuOnlyWithoutARenderNodeAndTheUsersChoiceStands) {
    // The engine's painting, then GTK's way of putting a window's frame together.
    constexpr const char* kVariables[] = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "GDK_RENDERING"};
    struct Case {
        const char* name;
        std::vector<std::string> devices;  // in the device folder; none: no folder
        std::optional<std::string> user[2];
        std::string expected[2];  // the process's own values afterwards
    };
    // Without a renderD device, each variable the user left unset becomes "1" or "image". With one
    // present, nothing is set. A value the user chose is always kept.
    const Case cases[] = {
        {"no device folder", {}, {}, {"1", "image"}},
        {"a card without a render node", {"card0"}, {}, {"1", "image"}},
        {"a render node", {"card0", "renderD128"}, {}, {"unset", "unset"}},
        {"the user's choices", {"card0"}, {"0", "similar"}, {"0", "similar"}},
        {"the user's choice of one", {"card0"}, {std::nullopt, "similar"}, {"1", "similar"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        in_own_process(root.path(), [&]() -> std::string {
            const std::string devices = root.path() + "/dri";
            if (!c.devices.empty()) fs::create_directories(devices);
            // Each listed name becomes an empty file in the folder.
            for (const auto& device : c.devices) std::ofstream(devices + "/" + device);
            for (int i = 0; i < 2; ++i)
                if (c.user[i])
                    ::setenv(kVariables[i], c.user[i]->c_str(), 1);
                else
                    ::unsetenv(kVariables[i]);
            platform::paint_pages_on_cpu_without_gpu(devices);
            platform::paint_pages_on_cpu_without_gpu(devices);  // a second call changes nothing
            std::string problems;
            std::size_t changed = 0;
            for (int i = 0; i < 2; ++i) {
                const char* now = std::getenv(kVariables[i]);
                if (std::string(now ? now : "unset") != c.expected[i])
                    problems += std::string(kVariables[i]) +
                                ", the process's own: " + (now ? now : "unset") + "\n";
                // A child always sees the user's own value, or "unset", never the value set for
                // the process itself.
                if (auto seen = seen_by_child(kVariables[i]); seen != c.user[i].value_or("unset"))
                    problems += std::string(kVariables[i]) + ", child: " + seen + "\n";
                // Counts the variables the user left unset that the case expects to be set. For
                // "the user's choice of one" this is 1: the first variable is unset and expected
                // to be "1", while the second was chosen by the user.
                changed += !c.user[i] && c.expected[i] != "unset";
            }
            if (platform::changed_variables().size() != changed)
                problems +=
                    "remembered changes: " + std::to_string(platform::changed_variables().size()) +
                    "\n";
            return problems;
        });
    }
}

}  // namespace
