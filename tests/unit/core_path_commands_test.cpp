/*
 * Checks the `plugin:path` commands through the command harness. SetUp points HOME at a fresh
 * temporary directory that holds a `user-dirs.dirs` file. It clears the XDG base variables and
 * TMPDIR and fixes XDG_RUNTIME_DIR, and ScopedEnv puts every variable back once the fixture is
 * destroyed. The tests then send resolve_directory and the lexical commands. Each answer is
 * compared with a string built from that home or with an exact error message.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/Process.h"
#include "support/CoreCommandHarness.h"

namespace {

using atrium::Json;

// Sets environment variables for the test's lifetime and restores them afterwards.
class ScopedEnv {
  public:
    // Saves the earlier value before each change, so a name set twice gets two entries. Example:
    // HOME starts as /x, is set to A and then to B. The entries are (HOME,/x) and (HOME,A), and
    // restoring them newest first leaves HOME at /x again.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        // A null value removes the variable instead of setting it to an empty string.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    // Each entry pairs a variable name with its value before the change, or nullopt if it did not
    // exist.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class PathCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array.
        // The assertion ends SetUp if the directory cannot be made.
        char pattern[] = "/tmp/tavrix-path-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        std::filesystem::create_directories(home_ + "/.config");
        // Each entry covers one parsing case: `$HOME` expansion with non-ASCII text, a trailing
        // slash that is dropped ("/srv/downloads/" answers "/srv/downloads"), a relative path, and
        // two VIDEOS lines, one of them indented.
        std::ofstream(home_ + "/.config/user-dirs.dirs")
            << "# written by a test\n"
               "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n"
               "XDG_DOWNLOAD_DIR=\"/srv/downloads/\"\n"
               "XDG_MUSIC_DIR=\"relative/music\"\n"
               "  XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"
               "XDG_VIDEOS_DIR=\"$HOME/Clips\"\n";
        env_.set("HOME", home_.c_str());
        // With these unset, config, data, cache and executable fall back to defaults under the
        // temporary home, and temp falls back to /tmp, whatever the machine running the test has
        // set.
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_BIN_HOME", "TMPDIR"})
            env_.set(name, nullptr);
        env_.set("XDG_RUNTIME_DIR", "/run/user/1000");
    }
    // Only the directory is removed here; the environment is restored later, when env_ is
    // destroyed with the fixture.
    void TearDown() override { std::filesystem::remove_all(home_); }

    testing_support::Answer call(std::string_view command, Json body) {
        return harness_.call("plugin:path|" + std::string(command), std::move(body));
    }

    // Members are destroyed in reverse order, so harness_ goes first and env_ last, restoring the
    // environment after the harness is gone.
    ScopedEnv env_;
    std::string home_;
    testing_support::CoreCommandHarness harness_;
};

TEST_F(PathCommands, StandardDirectoriesResolveFromTheXdgSettings) {
    const std::string app = "tech.tavrix.desktop";
    const std::pair<const char*, std::string> cases[] = {
        {"home", home_},
        {"config", home_ + "/.config"},
        {"data", home_ + "/.local/share"},
        {"localData", home_ + "/.local/share"},
        {"cache", home_ + "/.cache"},
        {"runtime", "/run/user/1000"},
        {"temp", "/tmp"},
        {"executable", home_ + "/.local/bin"},
        {"font", home_ + "/.local/share/fonts"},
        {"desktop", home_ + "/Desktop"},  // the one user directory with a fallback
        {"document", home_ + "/Документы"},
        {"download", "/srv/downloads"},
        {"video", home_ + "/Clips"},  // the last line wins
        {"audio", home_},             // a relative entry counts as unset: the home
        {"picture", home_},           // not set: the home, as xdg-user-dir answers
        {"appConfig", home_ + "/.config/" + app},
        {"appData", home_ + "/.local/share/" + app},
        {"appLocalData", home_ + "/.local/share/" + app},
        {"appCache", home_ + "/.cache/" + app},
        {"appLog", home_ + "/.local/share/" + app + "/logs"},
        {"resource", platform::executable_dir()},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        auto answer = call("resolve_directory", {{"directory", name}});
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, path);
    }
    // The extra path is joined under the directory and normalized: "logs/.." cancels out and "//"
    // collapses, which gives ".../db/x.sqlite".
    EXPECT_EQ(
        call("resolve_directory", {{"directory", "appData"}, {"path", "logs/../db//x.sqlite"}})
            .value,
        home_ + "/.local/share/" + app + "/db/x.sqlite");

    // harness_ was built before SetUp changed the environment, and these later changes still take
    // effect, so the expectations need the variables to be read on each call.
    env_.set("XDG_CONFIG_HOME", (home_ + "/elsewhere").c_str());
    env_.set("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored
    EXPECT_EQ(call("resolve_directory", {{"directory", "appConfig"}}).value,
              home_ + "/elsewhere/" + app);
    EXPECT_EQ(call("resolve_directory", {{"directory", "cache"}}).value, home_ + "/.cache");
}

TEST_F(PathCommands, UnsetOrUnknownDirectoriesAreErrors) {
    // Directory names are case-sensitive: "Document" is unknown while "document" resolves.
    const std::pair<Json, const char*> cases[] = {
        {{{"directory", "Document"}},
         "invalid args `directory` for command `resolve_directory`: unknown directory `Document`"},
        {{{"directory", 3}},
         "invalid args `directory` for command `resolve_directory`: expected a string"},
    };
    for (const auto& [body, error] : cases) {
        auto answer = call("resolve_directory", body);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, error);
    }
    // Unlike temp, runtime has no fallback: without the variable the command fails with this
    // message.
    env_.set("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(call("resolve_directory", {{"directory", "runtime"}}).value,
              "the runtime directory is not set (XDG_RUNTIME_DIR)");
}

TEST_F(PathCommands, LexicalOperations) {
    const std::string cwd = platform::current_dir();
    // Expected rules: ".." at the root stays at the root. join skips empty parts and appends an
    // absolute part ("a","/b" gives "a/b"), while resolve restarts at an absolute part and puts
    // the current directory in front of a relative result. An ext equal to the whole name is kept.
    // extname drops the dot and gives no extension for a dotfile. Type and missing-key errors come
    // back as the value.
    const std::tuple<const char*, Json, Json> cases[] = {
        {"normalize", {{"path", "a//b/./c/../d"}}, "a/b/d"},
        {"normalize", {{"path", ""}}, "."},
        {"normalize", {{"path", "/../x"}}, "/x"},
        {"join", {{"paths", {"a", "", "b/", "../c"}}}, "a/c"},
        {"join", {{"paths", {"a", "/b"}}}, "a/b"},
        {"join", {{"paths", Json::array()}}, "."},
        {"resolve", {{"paths", {"/x", "y", "../z"}}}, "/x/z"},
        {"resolve", {{"paths", {"a", "/b/", "c/"}}}, "/b/c"},
        {"resolve", {{"paths", {"k"}}}, cwd + "/k"},
        {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
        {"dirname", {{"path", "/a/b/"}}, "/a"},
        {"dirname", {{"path", "file"}}, "."},
        {"dirname", {{"path", "/"}}, "/"},
        {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
        {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
        {"basename", {{"path", ".txt"}, {"ext", ".txt"}}, ".txt"},
        {"basename", {{"path", "/a/b/"}}, "b"},
        {"basename", {{"path", "/"}}, ""},
        {"extname", {{"path", "archive.tar.gz"}}, "gz"},
        {"extname", {{"path", "/home/u/.bashrc"}}, ""},
        {"extname", {{"path", "noext"}}, ""},
        {"is_absolute", {{"path", "/a"}}, true},
        {"is_absolute", {{"path", "a/b"}}, false},
        {"join",
         {{"paths", {"a", 1}}},
         "invalid args `paths` for command `join`: expected a list of strings"},
        {"basename", Json::object(),
         "invalid args `path` for command `basename`: missing required key"},
    };
    for (const auto& [command, body, value] : cases) {
        SCOPED_TRACE(std::string(command) + " " + body.dump());
        EXPECT_EQ(call(command, body).value, value);
    }
}

}  // namespace
