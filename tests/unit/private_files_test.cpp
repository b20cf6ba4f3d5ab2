// Folders and files the client creates: private folders are refused unless they are the user's
// own closed folders, files are 0600 and no link is followed where one is created.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/PrivateFiles.h"
#include "support/Subprocess.h"

namespace {

namespace fs = std::filesystem;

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
    const mode_t old = ::umask(0);
    auto made = platform::ensure_private_folder(path("runtime"));
    ::umask(old);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(fs::status(path("runtime")).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(platform::ensure_private_folder(path("runtime")))
        << "our own folder is taken again";
}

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
        EXPECT_EQ(made.error().text, path(name) +
                                         " is not a private folder of this user (a real folder, "
                                         "owned by the user, mode 0700)");
    }
    EXPECT_EQ(fs::status(path("open")).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read)
        << "a refused folder is left as it was";
}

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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2)
        << "no temporary file is left";

    auto failed = platform::write_private_file(path("missing/x.png"), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "mkstemp(" + path("missing/x.png") + ".XXXXXX): No such file or directory");
}

TEST_F(PrivateFiles, MissingFoldersAreMadeClosedAndExistingOnesAreLeftAlone) {
    fs::create_directory(path("shared"));
    fs::permissions(path("shared"), fs::perms::all);
    ASSERT_TRUE(platform::create_folders(path("shared/a/b")));
    EXPECT_EQ(fs::status(path("shared")).permissions() & fs::perms::all, fs::perms::all);
    for (const char* made : {"shared/a", "shared/a/b"})
        EXPECT_EQ(fs::status(path(made)).permissions() & fs::perms::all, fs::perms::owner_all)
            << made;
    std::ofstream(path("file")) << "x";
    auto failed = platform::create_folders(path("file/sub"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Not a directory");
}

}  // namespace
