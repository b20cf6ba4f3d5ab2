// Folders and files the client creates: private folders are refused unless they are the user's
// own closed folders, files are 0600 and no link is followed where one is created; folders a
// page names are reached only through folders and links of the user or root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "local_recording/PageFolder.h"
#include "platform/PrivateFiles.h"
#include "support/Subprocess.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own TempDir. path() joins a name below it, and text_of reads a whole file
// into a string.
class PrivateFiles : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const {
        return (fs::path(dir_.path()) / name).string();
    }
    static std::string text_of(const std::string& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    testing_support::TempDir dir_;
};

TEST_F(PrivateFiles, APrivateFolderIsMadeClosedWhateverTheUmask) {
    // With a umask of 0 a plain mkdir would leave the folder open to everyone. The 0700 result
    // therefore shows that the mode is set by the function itself. Restoring the umask at once
    // keeps later tests unaffected.
    const mode_t old = ::umask(0);
    auto made = platform::ensure_private_folder(path("runtime"));
    ::umask(old);
    ASSERT_TRUE(made) << made.error().text;
    // Masking with perms::all keeps only the nine rwx bits, leaving out the file type and special
    // bits.
    EXPECT_EQ(fs::status(path("runtime")).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(platform::ensure_private_folder(path("runtime")))
        << "our own folder is taken again";
}

// Refused are a link to a proper 0700 folder (a link is not a real folder), a 0744 folder, a plain
// file and, only under root, a 0700 folder chowned to another uid.
TEST_F(PrivateFiles, AFolderSomeoneElseCouldHaveMadeIsRefused) {
    fs::create_directory(path("private"));
    fs::permissions(path("private"), fs::perms::owner_all);
    fs::create_directory_symlink(path("private"), path("link"));
    fs::create_directory(path("open"));
    fs::permissions(path("open"),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(path("file")) << "x";
    std::vector<std::string> refused = {"link", "open", "file"};
    if (::getuid() == 0) {  // only root can give a folder to another user
        fs::create_directory(path("theirs"));
        fs::permissions(path("theirs"), fs::perms::owner_all);
        ASSERT_EQ(::chown(path("theirs").c_str(), 65534, 65534), 0);
        refused.push_back("theirs");
    }
    for (const auto& name : refused) {
        auto made = platform::ensure_private_folder(path(name));
        ASSERT_FALSE(made) << name;
        // Every kind of refusal gives the same text, naming the path as given.
        EXPECT_EQ(made.error().text, path(name) +
                                         " is not a private folder of this user (a real folder, "
                                         "owned by the user, mode 0700)");
    }
    EXPECT_EQ(fs::status(path("open")).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read)
        << "a refused folder is left as it was";
}

// The file name is a link to victim. Writing must replace the link with a regular 0600 file and
// leave victim holding "keep".
TEST_F(PrivateFiles, AFileReplacesALinkInsteadOfWritingThroughIt) {
    std::ofstream(path("victim")) << "keep";
    fs::create_symlink(path("victim"), path("icon.png"));
    const std::string bytes = "new bytes";
    auto written = platform::write_private_file(
        path("icon.png"), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_FALSE(fs::is_symlink(path("icon.png")));
    EXPECT_EQ(text_of(path("icon.png")), bytes);
    EXPECT_EQ(text_of(path("victim")), "keep");
    EXPECT_EQ(fs::status(path("icon.png")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Only victim and icon.png remain, so the bytes went into a temporary file that was then
    // renamed over the name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2)
        << "no temporary file is left";

    // The temporary file is opened next to the target, under the target's name plus six X's. A
    // missing parent folder therefore fails at that open, and the error text shows it.
    auto failed = platform::write_private_file(path("missing/x.png"), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "open(" + path("missing/x.png") + ".XXXXXX): No such file or directory");
}

TEST_F(PrivateFiles, MissingFoldersAreMadeClosedAndExistingOnesAreLeftAlone) {
    // shared is 0777 and must stay so. Only the folders created below it are made 0700.
    fs::create_directory(path("shared"));
    fs::permissions(path("shared"), fs::perms::all);
    ASSERT_TRUE(platform::create_folders(path("shared/a/b")));
    EXPECT_EQ(fs::status(path("shared")).permissions() & fs::perms::all, fs::perms::all);
    for (const char* made : {"shared/a", "shared/a/b"})
        EXPECT_EQ(fs::status(path(made)).permissions() & fs::perms::all, fs::perms::owner_all)
            << made;
    std::ofstream(path("file")) << "x";
    // A file where a folder is needed gives the system's text alone, without the path.
    auto failed = platform::create_folders(path("file/sub"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Not a directory");
}

// Stands for a second local user: only root can give a folder, a file or a link to another user.
constexpr uid_t kOtherUser = 65534;

// lchown changes the link itself rather than what it points to. Only root can give things away
// like this.
void give_to_other_user(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

// Runs `create` in a child process that sees one more account, whose primary group is this
// user's (as `useradd -g <user> other` makes it): the account list is bound over in a mount
// namespace of the child's own. Answers the child's result as text: "made", or the refusal's
// place or the system's text.
std::string create_beside_an_account_of_the_users_group(const std::string& folder,
                                                        const std::string& scratch) {
    {
        // The account list is copied to scratch with one line added for kOtherUser, whose primary
        // gid is this process's gid. The inner block closes both streams, so the file is complete
        // before the child binds it.
        std::ifstream in("/etc/passwd");
        std::ofstream out(scratch);
        out << in.rdbuf() << "other-in-group:x:" << kOtherUser << ":" << ::getgid()
            << "::/nonexistent:/usr/sbin/nologin\n";
    }
    // The child's answer comes back over the pipe. Its mount changes end with it, so the parent
    // and the other tests keep the real account list.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    // In the child the read end is closed, the answer is written and _exit ends it, without
    // running atexit handlers or flushing stdio buffers inherited from the parent.
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        // The mounts are made recursively private in the new namespace before the bind, so the
        // bind over /etc/passwd cannot spread outside the child. If any step fails, "no mount
        // namespace" comes back, which no case expects.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(scratch.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            out = "no mount namespace";
        } else {
            auto folder_made = platform::Folder::create(folder);
            // "made" on success. For a system error (NotRefused) the answer is the text, and for a
            // refusal it is the refused place, matching Case::place_or_text.
            out = folder_made ? "made"
                  : folder_made.error().refusal == platform::Refusal::NotRefused
                      ? folder_made.error().text
                      : folder_made.error().place;
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[256];
    // Reading stops at end of file. That arrives once the child exits, because the parent closed
    // its own write end first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, n);
    ::close(fds[0]);
    // The child is reaped; its exit status is not checked, only the text it sent.
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

TEST_F(PrivateFiles, APageFolderIsReachedOnlyThroughFoldersAndLinksOfTheUserOrRoot) {
    using platform::Refusal;
    fs::create_directories(path("home/.config"));
    fs::create_directories(path("mine"));
    fs::create_directory_symlink(path("mine"), path("home/mine-link"));
    fs::create_directory_symlink("../mine", path("home/relative-link"));
    fs::create_directory_symlink("/dev/shm", path("home/shm-link"));
    // A link pointing at itself makes resolving it fail with too many levels of links.
    fs::create_directory_symlink(path("home/loop"), path("home/loop"));
    std::ofstream(path("home/file")) << "x";
    fs::create_directory(path("open"));
    fs::permissions(path("open"), fs::perms::all);  // anyone may write, not sticky
    fs::create_directory(path("sticky"));
    fs::permissions(path("sticky"), fs::perms::all | fs::perms::sticky_bit);  // as /tmp
    // NotRefused with empty place_or_text means the folder must be made. NotRefused with text
    // means the system's error text is expected.
    struct Case {
        std::string name, folder;
        Refusal refusal;
        std::string place_or_text;  // the place refused, or the system's text
        bool beside_an_account_of_the_users_group = false;
    };
    // Even after ".." is resolved, "/sys/../sys/kernel" still lands in /sys. The relative link's
    // "x/../y" only has to make mine/y, as checked at the end.
    std::vector<Case> cases = {
        {"missing folders are made", path("home/a/b"), Refusal::NotRefused, ""},
        {"a link of the user", path("home/mine-link/new"), Refusal::NotRefused, ""},
        {"a relative link of the user", path("home/relative-link/x/../y"), Refusal::NotRefused, ""},
        {"a folder in a sticky folder anyone may write", path("sticky/mine"), Refusal::NotRefused,
         ""},
        {"relative to the current folder", "", Refusal::NotRefused, ""},
        {"/proc", "/proc/self/cwd", Refusal::SystemFolder, "/proc"},
        {"/dev", "/dev/shm", Refusal::SystemFolder, "/dev"},
        {"/sys", "/sys/../sys/kernel", Refusal::SystemFolder, "/sys"},
        {"a link into /dev", path("home/shm-link/x"), Refusal::SystemFolder, "/dev"},
        {"anyone may write, not sticky", path("open/x"), Refusal::SharedFolder, path("open")},
        {"a file on the way", path("home/file/x"), Refusal::NotRefused, "Not a directory"},
        {"a link to itself", path("home/loop/x"), Refusal::NotRefused,
         "Too many levels of symbolic links"},
    };
    if (::getuid() == 0) {
        // Another user's folder in /tmp with a link planted to the victim's configuration.
        fs::create_directory(path("attdir"));
        // attdir is 0777 and belongs to the other user, so the refusal names attdir as shared
        // rather than the link inside it.
        fs::permissions(path("attdir"), fs::perms::all);
        fs::create_directory_symlink(path("home/.config"), path("attdir/redirect"));
        give_to_other_user(path("attdir/redirect"));
        give_to_other_user(path("attdir"));
        // The same link straight in a sticky folder, and a closed folder of another user.
        fs::create_directory_symlink(path("home/.config"), path("sticky/redirect"));
        give_to_other_user(path("sticky/redirect"));
        fs::create_directory(path("sticky/theirs"));
        fs::permissions(path("sticky/theirs"), fs::perms::owner_all | fs::perms::others_exec);
        give_to_other_user(path("sticky/theirs"));
        cases.push_back({"another user's open folder", path("attdir/redirect/autostart"),
                         Refusal::SharedFolder, path("attdir")});
        cases.push_back({"another user's link", path("sticky/redirect/autostart"),
                         Refusal::ForeignLink, path("sticky/redirect")});
        cases.push_back({"another user's closed folder", path("sticky/theirs"),
                         Refusal::SharedFolder, path("sticky/theirs")});
        // Folders a group may write: another group's (a project folder, 2775) as one that anyone
        // may write, the user's own group's (as a umask of 002 makes them) as the user's own.
        const auto group_writable = fs::perms::owner_all | fs::perms::group_all |
                                    fs::perms::others_read | fs::perms::others_exec;
        // All three folders are owned by root. own-group gets this process's gid, and the other
        // two get kOtherUser's gid.
        for (const char* name : {"group", "group-sticky", "own-group"}) {
            fs::create_directory(path(name));
            fs::permissions(path(name), group_writable);
            ASSERT_EQ(::chown(path(name).c_str(), 0, name[0] == 'o' ? ::getgid() : kOtherUser), 0);
        }
        // One folder gets set-gid and the other the sticky bit. Only the sticky bit turns the
        // refusal into acceptance for the group that is not the user's.
        fs::permissions(path("group"), fs::perms::set_gid, fs::perm_options::add);
        fs::permissions(path("group-sticky"), fs::perms::sticky_bit, fs::perm_options::add);
        cases.push_back({"a folder another group may write, not sticky", path("group/x"),
                         Refusal::SharedFolder, path("group")});
        cases.push_back({"a folder another group may write, sticky", path("group-sticky/x"),
                         Refusal::NotRefused, ""});
        cases.push_back({"a folder the user's own group may write", path("own-group/x"),
                         Refusal::NotRefused, ""});
        // Another account whose primary group it is may write there too; the group's member
        // list does not name it.
        cases.push_back({"a folder the user's group may write, another account's primary group",
                         path("own-group/y"), Refusal::SharedFolder, path("own-group"), true});
    }
    // The mount-namespace case runs in a child process. All other cases call Folder::create
    // directly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.beside_an_account_of_the_users_group) {
            EXPECT_EQ(create_beside_an_account_of_the_users_group(c.folder, path("passwd")),
                      c.place_or_text);
            continue;
        }
        auto folder = platform::Folder::create(c.folder);
        // On success path() must equal the string asked for, unresolved. For the empty path that
        // means an empty string.
        if (c.refusal == Refusal::NotRefused && c.place_or_text.empty()) {
            ASSERT_TRUE(folder) << folder.error().text << folder.error().place;
            EXPECT_EQ(folder->path(), c.folder);
            continue;
        }
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error().refusal, c.refusal);
        // A refusal is compared by its place, a system error by its text.
        EXPECT_EQ(c.refusal == Refusal::NotRefused ? folder.error().text : folder.error().place,
                  c.place_or_text);
    }
    // Folders made through links land in the link targets, so mine/new and mine/y must exist and
    // be 0700.
    for (const char* made : {"home/a", "home/a/b", "mine/new", "mine/y", "sticky/mine"})
        EXPECT_EQ(fs::status(path(made)).permissions() & fs::perms::all, fs::perms::owner_all)
            << made;
    // None of the refused routes may leave anything behind. own-group/y must be missing because
    // the child refused it.
    EXPECT_TRUE(fs::is_empty(path("home/.config"))) << "nothing is made through a planted link";
    EXPECT_TRUE(fs::is_empty(path("open")));
    EXPECT_TRUE(::getuid() != 0 || fs::is_empty(path("group")));
    EXPECT_FALSE(fs::exists(path("own-group/y")));
}

TEST_F(PrivateFiles, ALinkSwappedAfterItsCheckIsNeverFollowed) {
    // renameat2 with RENAME_EXCHANGE swaps the two names in one step, so swap/link always points
    // either at ours or at the foreign link to victim.
    if (::getuid() != 0) GTEST_SKIP() << "only root can plant another user's link";
    // The user's link and another user's trade places under one name again and again while a
    // folder is made through that name: each attempt follows the user's link or refuses.
    fs::create_directory(path("ours"));
    fs::create_directory(path("victim"));
    fs::create_directory(path("swap"));
    fs::create_directory_symlink(path("ours"), path("swap/link"));
    fs::create_directory_symlink(path("victim"), path("swap/theirs"));
    give_to_other_user(path("swap/theirs"));
    const std::string link = path("swap/link"), theirs = path("swap/theirs");
    int swaps = 0, followed = 0;
    {
        // The jthread is stopped and joined when the inner block ends, even when an assertion
        // returns early. swaps is therefore read only after the thread has finished.
        std::jthread swapper([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, theirs.c_str(),
                                RENAME_EXCHANGE) == 0)
                    ++swaps;
            }
        });
        // Each attempt must either succeed through the user's link or be refused as a foreign link
        // at swap/link. An empty victim shows that no link checked as the user's was later
        // followed as the other user's.
        for (int attempt = 0; attempt < 3000; ++attempt) {
            auto folder = platform::Folder::create(path("swap/link/new"));
            if (folder) {
                ++followed;
                continue;
            }
            ASSERT_EQ(folder.error().refusal, platform::Refusal::ForeignLink)
                << folder.error().text;
            EXPECT_EQ(folder.error().place, path("swap/link"));
        }
    }
    EXPECT_GT(swaps, 0);
    EXPECT_GT(followed, 0);
    EXPECT_TRUE(fs::is_empty(path("victim")));
}

TEST_F(PrivateFiles, APageFolderDeeperThanTheBoundIsRefusedBeforeAnythingIsMade) {
    const fs::path top(dir_.path());
    // base is the number of path components, counting the leading "/", minus one. nested(levels)
    // adds "/d" until there are that many levels. For example, for /tmp/x base is 2, nested(2) is
    // the folder itself and nested(4) adds two d's.
    const auto base = static_cast<std::size_t>(std::distance(top.begin(), top.end())) - 1;
    const auto nested = [&](std::size_t levels) {
        std::string folder = dir_.path();
        for (std::size_t i = base; i < levels; ++i) folder += "/d";
        return folder;
    };
    constexpr std::size_t kMost = platform::kMostFolderLevels;
    // Both over-deep paths are refused with the full path as the place. No "d" exists afterwards,
    // so depth is checked before anything is made.
    for (std::size_t levels : {kMost + 1, std::size_t{1'900}}) {
        SCOPED_TRACE(levels);
        auto refused = platform::Folder::create(nested(levels));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().refusal, platform::Refusal::TooDeep);
        EXPECT_EQ(refused.error().place, nested(levels));
        EXPECT_FALSE(fs::exists(path("d")));
    }
    ASSERT_TRUE(platform::Folder::create(nested(kMost)));
    // A link may lead deeper than its own path looks.
    fs::create_directory_symlink(nested(kMost), path("deep"));
    // The link target is already at the limit, so deep/x is one level too deep once resolved.
    // place_error_text gives the localized message naming the path.
    auto refused = platform::Folder::create(path("deep/x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(app_lib::local_recording::place_error_text(refused.error()),
              "путь " + path("deep/x") + " глубже 128 папок");
    EXPECT_TRUE(fs::is_empty(nested(kMost)));
    // One level less, then two names: the first would be the 128th level.
    fs::create_directory_symlink(nested(kMost - 1), path("shallower"));
    // x would reach the limit and y go past it. Refusing before x is made shows the whole
    // remaining path is measured first.
    auto two_names = platform::Folder::create(path("shallower/x/y"));
    ASSERT_FALSE(two_names);
    EXPECT_EQ(two_names.error().refusal, platform::Refusal::TooDeep);
    EXPECT_FALSE(fs::exists(nested(kMost - 1) + "/x")) << "nothing is left behind";
}

TEST_F(PrivateFiles, APageFolderLongerThanTheSystemTakesIsRefusedBeforeAnyWalk) {
    // Repeating "/d/.." grows the path past 30 MiB while it still resolves to made. The second
    // path has one name NAME_MAX+1 bytes long.
    std::string dotdot = path("made");
    while (dotdot.size() < (30u << 20)) dotdot += "/d/..";
    const std::string long_name = path("made/") + std::string(NAME_MAX + 1, 'n');
    for (const auto& folder : {dotdot, long_name}) {
        auto refused = app_lib::local_recording::create_page_folder(folder);
        ASSERT_FALSE(refused);
        // In the message the path is cut to PATH_MAX-1 characters plus an ellipsis when it is
        // PATH_MAX or longer. made must never exist, so nothing is walked or created first.
        EXPECT_EQ(refused.error().text,
                  "не удалось создать " +
                      (folder.size() < PATH_MAX ? folder : folder.substr(0, PATH_MAX - 1) + "…") +
                      ": File name too long");
    }
    EXPECT_FALSE(fs::exists(path("made")));
}

TEST_F(PrivateFiles, AFileInAPageFolderIsNeverWrittenThroughALinkNorOverAnotherUsersFile) {
    fs::create_directory(path("sticky"));
    fs::permissions(path("sticky"), fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(path("victim")) << "keep";
    fs::create_symlink(path("victim"), path("sticky/own-link.png"));
    std::ofstream(path("sticky/own.png")) << "old";
    auto folder = platform::Folder::create(path("sticky"));
    ASSERT_TRUE(folder);
    const std::string bytes = "new bytes";
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    // own-link.png is replaced rather than written through, own.png is overwritten and fresh.png
    // is created. Each ends up as a regular file holding the new bytes.
    for (const char* name : {"own-link.png", "own.png", "fresh.png"}) {
        auto written = folder->replace_file(name, span);
        ASSERT_TRUE(written) << name << ": " << written.error().text;
        EXPECT_FALSE(fs::is_symlink(path("sticky/") + name));
        EXPECT_EQ(text_of(path("sticky/") + name), bytes);
    }
    EXPECT_EQ(text_of(path("victim")), "keep");

    // The outer result succeeds with an empty inner value when the name is already taken. A free
    // name gives a file whose path() is the full path.
    auto created = folder->create_new_file("own.png");
    ASSERT_TRUE(created);
    EXPECT_FALSE(*created) << "a taken name is left alone";
    auto fresh = folder->create_new_file("new.mp4");
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ((*fresh)->path(), path("sticky/new.mp4"));

    // The checks above still count for a non-root run. Skipping here only leaves out the
    // foreign-file cases.
    if (::getuid() != 0) GTEST_SKIP() << "only root can plant another user's file";
    std::ofstream(path("sticky/theirs.png")) << "theirs";
    give_to_other_user(path("sticky/theirs.png"));
    fs::create_symlink(path("victim"), path("sticky/their-link.png"));
    give_to_other_user(path("sticky/their-link.png"));
    for (const char* name : {"theirs.png", "their-link.png"}) {
        // Another user's file and another user's link are both refused as ForeignFile at their own
        // path and left unchanged.
        auto refused = folder->replace_file(name, span);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().refusal, platform::Refusal::ForeignFile);
        EXPECT_EQ(refused.error().place, path("sticky/") + name);
    }
    EXPECT_EQ(text_of(path("sticky/theirs.png")), "theirs");
    EXPECT_TRUE(fs::is_symlink(path("sticky/their-link.png")));
    EXPECT_EQ(text_of(path("victim")), "keep");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path("sticky")))
        names.push_back(e.path().filename());
    // The six names are own-link.png, own.png, fresh.png, new.mp4, theirs.png and their-link.png,
    // so no temporary file remains.
    EXPECT_EQ(names.size(), 6u) << "no temporary file is left";
}

}  // namespace
