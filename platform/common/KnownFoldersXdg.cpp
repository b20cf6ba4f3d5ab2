/*
 * Resolves the per-user folders of the XDG base-directory and user-dirs conventions. Each lookup
 * prefers the user's own environment value, taken through user_variable so that variables this
 * process changed for itself do not count, and accepts it only when it is absolute. Otherwise it
 * falls back to a path under the home, which comes from HOME or the password database.
 * known_folder maps each KnownFolder to one of these lookups, and the desktop-style folders also
 * read user-dirs.dirs under the config folder.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/KnownFolders.h"
#include "platform/Process.h"

namespace platform {
namespace {

// The user's own value: the client's private cache folder is not the user's.
std::string absolute_env(const char* name) {
    auto value = user_variable(name);
    // A relative or empty value counts as unset: every caller tests for the empty string returned
    // here to choose its fallback.
    return value && value->starts_with('/') ? *value : std::string();
}

Result<std::string> home() {
    if (auto h = absolute_env("HOME"); !h.empty()) return h;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // The password entry is used only when the lookup succeeded, found a record for the real user
    // and its home is absolute.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return fail("the home directory is not known");
}

// For example, with XDG_CONFIG_HOME unset and HOME=/home/u, base_dir("XDG_CONFIG_HOME", ".config")
// gives /home/u/.config, and an unknown home makes the whole lookup fail.
Result<std::string> base_dir(const char* variable, std::string_view fallback_under_home) {
    if (auto dir = absolute_env(variable); !dir.empty()) return dir;
    auto h = home();
    if (!h) return h;
    return *h + "/" + std::string(fallback_under_home);
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs: a quoted "$HOME/..." or absolute path.
Result<std::string> user_dir(const char* name) {
    auto config = base_dir("XDG_CONFIG_HOME", ".config");
    if (!config) return config;
    auto h = home();
    if (!h) return h;
    const std::string key = std::string("XDG_") + name + "_DIR=";
    // A missing or unreadable file makes the loop below read nothing, so the defaults at the end
    // apply.
    std::ifstream in(*config + "/user-dirs.dirs");
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        // Both quotes must be present, and the value ends at the next quote because no escapes are
        // understood.
        if (rest.size() < 2 || rest.front() != '"') continue;
        auto close = rest.find('"', 1);
        if (close == std::string_view::npos) continue;
        auto value = rest.substr(1, close - 1);
        std::string path;
        if (value.starts_with("$HOME")) {
            auto tail = value.substr(5);
            // Traced: "$HOME/Downloads" gives tail "/Downloads" and /home/u/Downloads, "$HOME"
            // alone gives the home, and "$HOMEX" is skipped because its tail does not start a new
            // name.
            if (!tail.empty() && tail.front() != '/') continue;
            path = *h + std::string(tail);
        } else if (value.starts_with('/')) {
            path = std::string(value);
        } else {
            continue;
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        found = std::move(path);  // the last assignment wins, as in a shell
    }
    if (!found.empty()) return found;
    // As xdg-user-dir answers a directory that is not set: the desktop's "Desktop" folder in
    // the home, any other the home itself.
    if (std::string_view(name) == "DESKTOP") return *h + "/Desktop";
    return h;
}

}  // namespace

Result<std::string> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::Home:
            return home();
        case KnownFolder::Config:
            return base_dir("XDG_CONFIG_HOME", ".config");
        case KnownFolder::Data:
            return base_dir("XDG_DATA_HOME", ".local/share");
        case KnownFolder::Cache:
            return base_dir("XDG_CACHE_HOME", ".cache");
        case KnownFolder::Runtime:
            // The runtime folder has no fallback under the home, so callers must handle this
            // failure.
            if (auto dir = absolute_env("XDG_RUNTIME_DIR"); !dir.empty()) return dir;
            return fail("the runtime directory is not set (XDG_RUNTIME_DIR)");
        case KnownFolder::Temp:
            if (auto dir = absolute_env("TMPDIR"); !dir.empty()) return dir;
            return std::string("/tmp");
        case KnownFolder::Executables:
            return base_dir("XDG_BIN_HOME", ".local/bin");
        case KnownFolder::Fonts: {
            auto data = base_dir("XDG_DATA_HOME", ".local/share");
            if (!data) return data;
            return *data + "/fonts";
        }
        case KnownFolder::Desktop:
            return user_dir("DESKTOP");
        case KnownFolder::Documents:
            return user_dir("DOCUMENTS");
        case KnownFolder::Downloads:
            return user_dir("DOWNLOAD");
        case KnownFolder::Music:
            return user_dir("MUSIC");
        case KnownFolder::Pictures:
            return user_dir("PICTURES");
        case KnownFolder::Public:
            return user_dir("PUBLICSHARE");
        case KnownFolder::Templates:
            return user_dir("TEMPLATES");
        case KnownFolder::Videos:
            return user_dir("VIDEOS");
    }
    // Reached only for a value that none of the cases name.
    return fail("unknown folder");
}

}  // namespace platform
