// The unpacked archive lands in a hidden folder beside the target (same file system), is
// checked, and trades places with the target through renameat2(RENAME_EXCHANGE): there is no
// moment at which the target path is missing or half written.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/FolderSwap.h"

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTar = "/usr/bin/tar";

// Removes a path (file or tree) when it goes out of scope, unless released.
class Scratch {
  public:
    explicit Scratch(fs::path path) : path_(std::move(path)) {}
    ~Scratch() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

Result<void> write_all(int fd, std::span<const std::uint8_t> data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(errno_text("write", path, errno));
        data = data.subspan(static_cast<std::size_t>(n));
    }
    if (fsync(fd) != 0) return fail(errno_text("fsync", path, errno));
    return {};
}

// Runs tar (never a shell) to unpack `archive` into `into`.
Result<void> unpack(const std::string& archive, const std::string& into) {
    std::vector<std::string> args = {kTar,     "--extract", "--gzip",      "--no-same-owner",
                                     "--file", archive,     "--directory", into};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, kTar, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return fail(errno_text("posix_spawn", kTar, err));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail(errno_text("waitpid", kTar, errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("the update archive could not be unpacked (tar exit status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    return {};
}

}  // namespace

Result<void> swap_in_folder(std::span<const std::uint8_t> archive, const std::string& folder,
                            const std::vector<std::string>& required) {
    const fs::path target = fs::path(folder).lexically_normal();
    std::error_code ec;
    if (!fs::is_directory(target, ec))
        return fail("the folder to update does not exist: " + target.string());
    const fs::path parent = target.parent_path();
    const std::string stem = (parent / ("." + target.filename().string() + "-update-")).string();

    std::string staging_name = stem + "XXXXXX";
    if (!mkdtemp(staging_name.data())) return fail(errno_text("mkdtemp", staging_name, errno));
    Scratch staging{fs::path(staging_name)};
    if (::chmod(staging_name.c_str(), 0755) != 0)
        return fail(errno_text("chmod", staging_name, errno));

    std::string archive_name = stem + "XXXXXX.tar.gz";
    int fd = mkstemps(archive_name.data(), 7);
    if (fd < 0) return fail(errno_text("mkstemps", archive_name, errno));
    Scratch archive_file{fs::path(archive_name)};
    auto written = write_all(fd, archive, archive_name);
    close(fd);
    if (!written) return written;

    if (auto r = unpack(archive_name, staging_name); !r) return r;
    for (const auto& entry : required)
        if (!fs::exists(staging.path() / entry, ec))
            return fail("the update archive is not a client folder: it has no \"" + entry + "\"");

    if (renameat2(AT_FDCWD, staging_name.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        return fail(errno_text("renameat2", target.string(), errno));
    // The staging path now holds the old contents; the Scratch removes them.
    return {};
}

}  // namespace platform
