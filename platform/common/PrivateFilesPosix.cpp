#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/KnownFolders.h"
#include "platform/PrivateFiles.h"

namespace platform {

Result<void> ensure_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (::chmod(path.c_str(), 0700) != 0)
            return fail(errno_text("chmod", path, errno));  // whatever the umask
    } else if (errno != EEXIST) {
        return fail(errno_text("mkdir", path, errno));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(errno_text("lstat", path, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
        return fail(
            path +
            " is not a private folder of this user (a real folder, owned by the user, mode 0700)");
    return {};
}

Result<std::string> private_runtime_folder() {
    if (auto runtime = known_folder(KnownFolder::Runtime)) return runtime;
    auto cache = known_folder(KnownFolder::Cache);
    if (!cache) return tl::unexpected(cache.error());
    if (auto made = create_folders(*cache); !made)
        return fail("mkdir(" + *cache + "): " + made.error().text);
    std::string dir = *cache + "/tavrix-runtime";
    if (auto made = ensure_private_folder(dir); !made) return tl::unexpected(made.error());
    return dir;
}

Result<void> create_folders(const std::string& path) {
    if (path.empty()) return {};
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0 &&
            errno != EEXIST)
            return fail(std::strerror(errno));
        if (end == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
    return {};
}

Result<void> write_private_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600, O_EXCL, an unpredictable name
    if (fd < 0) return fail(errno_text("mkstemp", temporary, errno));
    temporary = name.data();
    auto abandon = [&](const char* call, int err) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(errno_text(call, path, err));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon("write", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return fail(errno_text("close", path, err));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return fail(errno_text("rename", path, err));
    }
    return {};
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      child_path_(std::move(other.child_path_)),
      fd_(std::exchange(other.fd_, -1)) {}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
}

void NewFile::remove_if_empty() {
    struct stat ours {
    }, named{};
    if (fd_ < 0 || ::fstat(fd_, &ours) != 0 || ours.st_size != 0) return;
    if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == ours.st_dev &&
        named.st_ino == ours.st_ino)
        ::unlink(path_.c_str());
}

Result<std::optional<NewFile>> create_new_file(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return std::optional<NewFile>();
        return fail(errno_text("open", path, errno));
    }
    std::string child_path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    return std::optional<NewFile>(std::in_place, path, std::move(child_path), fd);
}

}  // namespace platform
