// The installed desktop entry, written by the install's own script for prefixes that hold the
// characters a command line reserves: the desktop's reader (GLib) and the entry checker accept
// it, and a link opened through it starts the installed program with the link.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/Subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Subprocess;
using testing_support::TempDir;
using testing_support::wait_until;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// No session bus while it lives. GLib announces each launch on the session bus when there is
// one, from a thread whose locks the thread sanitizer cannot see (GLib is not instrumented), so
// it reports races inside GLib; a launch needs no bus.
class NoSessionBus {
  public:
    NoSessionBus() {
        if (const char* address = g_getenv(kAddress)) saved_ = address;
        g_setenv(kAddress, "disabled:", TRUE);
    }
    ~NoSessionBus() {
        if (saved_)
            g_setenv(kAddress, saved_->c_str(), TRUE);
        else
            g_unsetenv(kAddress);
    }
    NoSessionBus(const NoSessionBus&) = delete;
    NoSessionBus& operator=(const NoSessionBus&) = delete;

  private:
    static constexpr const char* kAddress = "DBUS_SESSION_BUS_ADDRESS";
    std::optional<std::string> saved_;
};

TEST(DesktopEntry, AnyPrefixGivesAnEntryThatStartsTheInstalledProgramWithTheLink) {
    NoSessionBus no_bus;
    const std::string folders[] = {
        "with space", "quote\"d",   "dollar$HOME", "back\\slash\\\\n", "tick`s",
        "it's",       "semi;colon", "tab\there",   "new\nline",        "(all)&|<>~*?#",
    };
    TempDir work;
    const auto script = work.path() + "/write-entry.cmake";
    write_file(script, "include(\"" TAVRIX_SOURCE_DIR
                       "/cmake/DesktopEntry.cmake\")\n"
                       "tavrix_write_desktop_entry(\"$ENV{ENTRY}\" \"$ENV{PREFIX}\")\n");
    for (const auto& folder : folders) {
        SCOPED_TRACE("prefix folder: " + folder);
        const auto prefix = work.path() + "/" + folder;
        const auto program = prefix + "/bin/tavrix";
        const auto entry = prefix + "/share/applications/tavrix.desktop";
        const auto launched = work.path() + "/launched";
        fs::create_directories(prefix + "/bin");
        fs::create_directories(prefix + "/share/applications");
        // The installed program stands in as a script that writes down how it was started.
        write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + launched + ".new'\n" +
                                "mv '" + launched + ".new' '" + launched + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        fs::remove(launched);

        Subprocess writer({CMAKE_COMMAND, "-P", script}, {"ENTRY=" + entry, "PREFIX=" + prefix});
        ASSERT_EQ(writer.wait_for_exit(30s), 0) << writer.stderr_text();
        if (fs::exists("/usr/bin/desktop-file-validate")) {
            Subprocess check({"/usr/bin/desktop-file-validate", entry});
            EXPECT_EQ(check.wait_for_exit(30s), 0) << read_file(entry);
        }

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << "GLib drops the entry:\n" << read_file(entry);
        GList uris{const_cast<char*>("tavrix://room/42"), nullptr, nullptr};
        GError* error = nullptr;
        const bool started = g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error);
        g_object_unref(info);
        ASSERT_TRUE(started) << (error ? error->message : "") << "\n" << read_file(entry);
        ASSERT_TRUE(wait_until([&] { return fs::exists(launched); }, 30s));
        EXPECT_EQ(read_file(launched), program + '\0' + "tavrix://room/42" + '\0');
    }
}

}  // namespace
