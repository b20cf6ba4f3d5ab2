// An unnamed file: O_TMPFILE where the file system has it, else a fresh name that is removed at
// once. Either way no other process finds it by name and nothing is left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/FolderSwap.h"
#include "platform/PrivateFiles.h"

namespace platform {

Result<AnonymousFile> AnonymousFile::create(const std::string& folder) {
    if (auto made = create_folders(folder); !made)
        return fail("could not create the folder " + folder + ": " + made.error().text);
    // Opening the folder with O_TMPFILE creates a file in it that has no name; mode 0600 limits it
    // to the owner.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors are how the kernel or file system reports that O_TMPFILE is unsupported; any
    // other failure is reported below.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = folder + "/.download-XXXXXX";
        // mkostemp creates a fresh name exclusively. Unlinking it at once leaves the open
        // descriptor as the only way to the file, which goes away when the descriptor is closed.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return fail(errno_text("mkostemp", name, errno));
        ::unlink(name.c_str());
    }
    if (fd < 0) return fail(errno_text("open(O_TMPFILE)", folder, errno));
    return AnonymousFile(fd, folder);
}

// The source is left with -1, so its destructor closes nothing.
AnonymousFile::AnonymousFile(AnonymousFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), folder_(std::move(other.folder_)) {}

AnonymousFile& AnonymousFile::operator=(AnonymousFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        folder_ = std::move(other.folder_);
    }
    return *this;
}

AnonymousFile::~AnonymousFile() {
    if (fd_ >= 0) ::close(fd_);
}

// write may take fewer bytes than given or be interrupted, so the loop retries until all are
// written, adding each part to size_.
Result<void> AnonymousFile::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text("write", "a download file in " + folder_, errno));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace platform
