#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/KnownFolders.h"
#include "platform/Process.h"

extern char** environ;

namespace platform {
namespace {

// Filled by use_private_cache_folder and paint_pages_on_cpu_without_gpu while the process has a
// single thread; read only afterwards.
std::vector<ChangedVariable>& changed() {
    static std::vector<ChangedVariable> variables;
    return variables;
}

// Makes `path` a folder of this user's with mode 0700, or finds it so; a link is refused.
Result<void> private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(errno_text("mkdir", path, errno));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return fail(path + ": not a folder but a link or a file");
        return fail(errno_text("open", path, errno));
    }
    struct stat st {};
    Result<void> result;
    if (::fstat(fd, &st) != 0)
        result = fail(errno_text("fstat", path, errno));
    else if (st.st_uid != ::geteuid())
        result = fail(path + ": another user's folder");
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        result = fail(errno_text("fchmod", path, errno));
    ::close(fd);
    return result;
}

}  // namespace

std::vector<std::string> command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string::size_type start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string current_dir() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string executable_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

void give_back_free_memory() {
    malloc_trim(0);
}

bool all_cores_busy() {
    double load = 0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return getloadavg(&load, 1) == 1 && load >= cores;
}

namespace {

bool changed_already(std::string_view name) {
    return std::ranges::any_of(changed(), [&](const auto& v) { return v.name == name; });
}

// Sets `name` to `value` in this process's environment and remembers the user's value; false,
// with nothing changed, when the system refused.
bool set_own_variable(const char* name, const std::string& value) {
    const char* user = std::getenv(name);
    changed().push_back({name, user ? std::optional<std::string>(user) : std::nullopt});
    if (::setenv(name, value.c_str(), 1) == 0) return true;
    changed().pop_back();
    return false;
}

}  // namespace

Result<void> use_private_cache_folder() {
    if (changed_already("XDG_CACHE_HOME")) return {};
    auto cache = known_folder(KnownFolder::Cache);
    if (!cache) return tl::unexpected(cache.error());
    if (::mkdir(cache->c_str(), 0700) != 0 && errno != EEXIST)
        return fail(errno_text("mkdir", *cache, errno));
    const std::string own = *cache + "/tavrix";
    if (auto made = private_folder(own); !made) return made;
    if (!set_own_variable("XDG_CACHE_HOME", own))
        return fail(errno_text("setenv", "XDG_CACHE_HOME", errno));
    return {};
}

void paint_pages_on_cpu_without_gpu(const std::string& device_folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(device_folder, error))
        if (entry.path().filename().string().starts_with("renderD")) return;
    // The engine paints pages on the CPU, and GDK puts each frame of a window together in an
    // image of its own, so that the X server only copies the finished frame out of shared
    // memory. GDK's default puts it together in server pixmaps: two window-sized ones a frame,
    // the page drawn into them flipped. A server whose allocator hands it fresh pages for them
    // every time falls seconds behind a page that paints every frame, and all its other
    // clients wait with it.
    const std::pair<const char*, const char*> variables[] = {
        {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
        {"GDK_RENDERING", "image"},
    };
    for (const auto& [name, value] : variables)
        if (!std::getenv(name) && !changed_already(name))
            (void)set_own_variable(name, value);  // refused: the library's own choice stands
}

const std::vector<ChangedVariable>& changed_variables() {
    return changed();
}

std::optional<std::string> user_variable(const char* name) {
    for (const auto& variable : changed())
        if (variable.name == name) return variable.user_value;
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<std::string> user_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (std::none_of(changed().begin(), changed().end(),
                         [&](const ChangedVariable& v) { return v.name == name; }))
            env.emplace_back(text);
    }
    for (const auto& variable : changed())
        if (variable.user_value) env.push_back(variable.name + "=" + *variable.user_value);
    return env;
}

std::string executable_dir() {
    std::string path = executable_path();
    return path.substr(0, path.rfind('/'));
}

}  // namespace platform
