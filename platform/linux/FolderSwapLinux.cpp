// The archive is unpacked in this process by libarchive into a hidden folder beside the target
// (same file system), flushed to disk, and trades places with the target through
// renameat2(RENAME_EXCHANGE): there is no moment at which the target path is missing or half
// written. The hidden folders share one prefix, so that what an interrupted update left is
// found and removed at the next start.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/FolderSwap.h"
#include "platform/Try.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 1 << 16;
// Without ARCHIVE_EXTRACT_UNLINK, an entry below a link that the archive itself made is refused
// (with it, the link would silently give way).
constexpr int kExtractFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

// ".<name>-update-": the hidden entries beside `target` that an update makes.
std::string staging_prefix(const fs::path& target) {
    return "." + target.filename().string() + "-update-";
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// An entry's name inside the folder ("./bin/x" → "bin/x"; "." → ""), or why it is refused.
Result<std::string> inside_name(std::string_view name, std::string_view what) {
    if (name.starts_with('/'))
        return fail("the update archive holds an absolute " + std::string(what) + ": " +
                    std::string(name));
    std::string out;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const auto part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..")
            return fail("the update archive holds a " + std::string(what) +
                        " that leaves the folder: " + std::string(part) + "/" + std::string(name));
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

Result<void> copy_data(archive* in, archive* out, const std::string& name) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_OK)
            return fail("the update archive could not be read at " + name + ": " +
                        archive_text(in));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK)
            return fail("could not write " + name + " of the update: " + archive_text(out));
    }
}

Result<void> extract(int archive_fd, const std::string& into) {
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(),
                                                              archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                                archive_write_free);
    if (!in || !out) return fail("the update archive could not be read: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), kExtractFlags);
    if (::lseek(archive_fd, 0, SEEK_SET) < 0)
        return fail(errno_text("lseek", "the update archive", errno));
    if (archive_read_open_fd(in.get(), archive_fd, kReadBlock) != ARCHIVE_OK)
        return fail("the update archive is not a gzip-compressed tar: " + archive_text(in.get()));
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN)
            return fail("the update archive could not be read: " + archive_text(in.get()));
        const char* raw = archive_entry_pathname(entry);
        TRY(name, inside_name(raw ? raw : "", "path"));
        if (name.empty()) continue;  // the folder itself
        const auto type = archive_entry_filetype(entry);
        if (const char* link = archive_entry_hardlink(entry)) {
            TRY(target, inside_name(link, "link"));
            archive_entry_copy_hardlink(entry, (into + "/" + target).c_str());
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return fail("the update archive holds a device or pipe: " + name);
        }
        archive_entry_copy_pathname(entry, (into + "/" + name).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_OK)
            return fail("could not write " + name + " of the update: " + archive_text(out.get()));
        if (archive_entry_size(entry) > 0 && type == AE_IFREG)
            if (auto copied = copy_data(in.get(), out.get(), name); !copied) return copied;
        if (archive_write_finish_entry(out.get()) < ARCHIVE_OK)
            return fail("could not write " + name + " of the update: " + archive_text(out.get()));
    }
}

Result<void> sync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
    if (fd < 0) return fail(errno_text("open", path, errno));
    const int r = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (r != 0) return fail(errno_text("fsync", path, err));
    return {};
}

// Every file and folder of the tree reaches the disk before the tree is swapped in.
Result<void> sync_tree(const std::string& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(status) || fs::is_directory(status))
            if (auto r = sync_path(it->path().string(), fs::is_directory(status) ? O_DIRECTORY : 0);
                !r)
                return r;
    }
    if (ec) return fail("could not read the unpacked update " + root + ": " + ec.message());
    return sync_path(root, O_DIRECTORY);
}

}  // namespace

Result<StagedFolder> StagedFolder::unpack(int archive_fd, const std::string& folder) {
    std::error_code ec;
    const fs::path target = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(target, ec))
        return fail("the folder to update does not exist: " + folder);
    std::string staging = (target.parent_path() / (staging_prefix(target) + "XXXXXX")).string();
    if (!::mkdtemp(staging.data())) return fail(errno_text("mkdtemp", staging, errno));
    StagedFolder staged(staging, target.string());
    if (::chmod(staging.c_str(), 0755) != 0) return fail(errno_text("chmod", staging, errno));
    if (auto r = extract(archive_fd, staging); !r) return tl::unexpected(r.error());
    return staged;
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), folder_(std::move(other.folder_)) {}

StagedFolder::~StagedFolder() {
    if (!path_.empty()) remove_tree(path_);
}

Result<void> StagedFolder::swap_in() {
    if (auto synced = sync_tree(path_); !synced) return synced;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0)
        return fail(errno_text("renameat2", folder_, errno));
    // The exchange reaches the disk with the parent folder. It is done either way, so a failed
    // flush of the parent does not make it a failed install. The staging path now holds the old
    // contents, which the destructor removes.
    (void)sync_path(fs::path(folder_).parent_path().string(), O_DIRECTORY);
    return {};
}

std::size_t remove_update_leftovers(const std::string& folder) {
    std::error_code ec;
    const fs::path target = fs::canonical(folder, ec);
    if (ec) return 0;
    const auto prefix = staging_prefix(target);
    std::size_t removed = 0;
    for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        std::error_code ignored;
        if (fs::remove_all(entry.path(), ignored) > 0) ++removed;
    }
    return removed;
}

}  // namespace platform
