// The folder swap's unpacking against archives made by tar: what tar itself refuses is refused
// (absolute paths, "..", writing through a link, devices and pipes) and leaves nothing behind;
// a good archive keeps its links and modes, loses set-id bits, and trades places with the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/FolderSwap.h"
#include "support/Subprocess.h"

namespace {

using testing_support::shell;
namespace fs = std::filesystem;

// Each test gets a fresh temporary folder holding lib/client with old.txt in it, plus a sibling
// folder named outside that the harmful archives try to write into.
class FolderSwap : public ::testing::Test {
  protected:
    FolderSwap() {
        fs::create_directories(folder());
        std::ofstream(folder() + "/old.txt") << "old";
        fs::create_directories(dir_.path() + "/outside");
    }
    std::string folder() const { return dir_.path() + "/lib/client"; }
    std::string outside() const { return dir_.path() + "/outside"; }
    // Runs `script` in a fresh folder "src" of the test folder; answers the archive "a.tar.gz".
    int archive(const std::string& script) {
        // Recreating src for every call keeps files from an earlier case out of the next archive;
        // scripts write ../a.tar.gz from inside src, which is the path opened below, and open
        // gives -1 if the script made no archive.
        shell("rm -rf " + dir_.path() + "/src && mkdir " + dir_.path() + "/src && cd " +
              dir_.path() + "/src && " + script);
        return ::open((dir_.path() + "/a.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    }
    // Directory order is unspecified, so callers that expect more than one name sort the result
    // first.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path() + "/lib"))
            names.push_back(e.path().filename().string());
        return names;
    }
    testing_support::TempDir dir_;
};

TEST_F(FolderSwap, RefusesWhatTarRefusesAndLeavesNothingBehind) {
    const std::string out = outside();
    struct Case {
        const char* what;
        std::string script;
        const char* error;
    };
    // Errors are matched as substrings, so a prefix such as the absolute-path message still
    // matches with the path that follows it. The link case stores link as a symlink to outside,
    // then appends link/evil as a file, so unpacking it would write through that symlink.
    const Case cases[] = {
        {"absolute path", "echo x > " + out + "/abs && tar -czPf ../a.tar.gz " + out + "/abs",
         "the update archive holds an absolute path: "},
        {"dot-dot", "mkdir d && echo x > f && cd d && tar -czPf ../../a.tar.gz ../f",
         "the update archive holds a path that leaves the folder"},
        {"through a link",
         "mkdir A B && ln -s " + out +
             " A/link && mkdir B/link && echo x > B/link/evil && "
             "tar -cf ../a.tar -C A link && tar -rf ../a.tar -C B link/evil && gzip -f ../a.tar",
         "could not write link/evil of the update"},
        {"pipe", "mkfifo p && tar -czf ../a.tar.gz p",
         "the update archive holds a device or pipe: p"},
        {"not an archive", "echo plain > ../a.tar.gz",
         "the update archive is not a gzip-compressed tar"},
    };
    for (const auto& c : cases) {
        const int fd = archive(c.script);
        ASSERT_GE(fd, 0) << c.what;
        // The descriptor is closed as soon as unpack returns, whether it succeeded or not.
        auto staged = platform::StagedFolder::unpack(fd, folder());
        ::close(fd);
        ASSERT_FALSE(staged) << c.what << " was unpacked";
        EXPECT_NE(staged.error().text.find(c.error), std::string::npos)
            << c.what << ": " << staged.error().text;
        // Only client may remain beside the target: a refused unpack leaves no staging folder or
        // partial archive in lib.
        EXPECT_EQ(beside(), std::vector<std::string>{"client"}) << c.what;
        EXPECT_FALSE(fs::exists(out + "/evil")) << c.what;
    }
    // Checked once after all five refusals: none of them touched the folder's old contents.
    EXPECT_TRUE(fs::exists(folder() + "/old.txt"));
}

TEST_F(FolderSwap, AGoodArchiveKeepsLinksAndModesLosesSetIdBitsAndTradesPlaces) {
    // The archive sets the setuid bit on tavrix, holds a symlink ffmpeg and a hard link y.so to
    // webext/x.so.
    const int fd = archive(
        "echo run > tavrix && chmod 4755 tavrix && ln -s /usr/bin/env ffmpeg && mkdir webext && "
        "echo so > webext/x.so && ln webext/x.so webext/y.so && tar -czf ../a.tar.gz .");
    ASSERT_GE(fd, 0);
    {
        auto staged = platform::StagedFolder::unpack(fd, folder());
        ::close(fd);
        ASSERT_TRUE(staged) << staged.error().text;
        // lstat reads tavrix's own mode without following links: the owner's execute bit stays
        // while setuid is dropped.
        struct stat st {};
        ASSERT_EQ(::lstat((staged->path() + "/tavrix").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR);
        EXPECT_FALSE(st.st_mode & S_ISUID);
        EXPECT_EQ(fs::read_symlink(staged->path() + "/ffmpeg"), "/usr/bin/env");
        EXPECT_TRUE(fs::exists(staged->path() + "/webext/y.so"));
        // The block ends staged before the checks below, so lib is inspected only after it is
        // gone.
        auto swapped = staged->swap_in();
        ASSERT_TRUE(swapped) << swapped.error().text;
    }
    EXPECT_TRUE(fs::exists(folder() + "/tavrix"));
    EXPECT_EQ(beside(), std::vector<std::string>{"client"}) << "the old contents are gone";

    // What an interrupted update leaves beside the folder goes at the next start; other
    // neighbours stay.
    fs::create_directories(dir_.path() + "/lib/.client-update-AbCdEf/webext");
    std::ofstream(dir_.path() + "/lib/.client-update-GhIjKl.tar.gz") << "x";
    std::ofstream(dir_.path() + "/lib/neighbour") << "x";
    // Two leftovers with the .client-update- prefix are counted, a folder and a .tar.gz file;
    // neighbour lacks that prefix and stays.
    EXPECT_EQ(platform::remove_update_leftovers(folder()), 2u);
    auto names = beside();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"client", "neighbour"}));
}

}  // namespace
