#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

}  // namespace platform
