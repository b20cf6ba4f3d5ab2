#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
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

namespace {

constexpr int kMostLinks = 40;  // as the kernel's own limit when it resolves a path
// The most names a walk takes, links' included: twice what the longest path holds.
constexpr std::size_t kMostSteps = PATH_MAX;

// Whether group `gid` is this user's own: the group of the user's name that is the user's
// primary group, lists nobody else and is nobody else's primary group, as desktops make one for
// each user. Its members may write the user's folders (a umask of 002 makes them so) without
// anyone else gaining anything.
bool own_group(gid_t gid) {
    if (gid != ::getgid()) return false;
    const uid_t uid = ::getuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> pw_buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* user = nullptr;
    while (::getpwuid_r(uid, &pw, pw_buf.data(), pw_buf.size(), &user) == ERANGE)
        pw_buf.resize(pw_buf.size() * 2);
    if (!user) return false;
    size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> gr_buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group gr {};
    struct group* found = nullptr;
    while (::getgrgid_r(gid, &gr, gr_buf.data(), gr_buf.size(), &found) == ERANGE)
        gr_buf.resize(gr_buf.size() * 2);
    if (!found || std::strcmp(found->gr_name, user->pw_name) != 0) return false;
    for (char** member = found->gr_mem; *member; ++member)
        if (std::strcmp(*member, user->pw_name) != 0) return false;
    // The group's member list names only those who have it besides their own: an account whose
    // primary group it is may write there as well.
    static std::mutex accounts_mutex;  // the account list has one read position per process
    std::lock_guard guard(accounts_mutex);
    ::setpwent();
    bool alone = true;
    struct passwd entry {};
    struct passwd* next = nullptr;
    for (;;) {
        const int error = ::getpwent_r(&entry, pw_buf.data(), pw_buf.size(), &next);
        if (error == ERANGE) {
            pw_buf.resize(pw_buf.size() * 2);
            continue;
        }
        if (error != 0 || !next) break;
        if (next->pw_gid == gid && next->pw_uid != uid) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

// Whether a folder may hold what the client creates: this user's or root's, and one that others
// may write (anyone, or a group other than the user's own) only with the sticky bit, so nobody
// else can replace the names in it.
bool trusted_folder(const struct stat& st) {
    if (st.st_uid != ::getuid() && st.st_uid != 0) return false;
    if ((st.st_mode & S_ISVTX) != 0) return true;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    return (st.st_mode & S_IWGRP) == 0 || own_group(st.st_gid);
}

bool trusted_link(const struct stat& st) {
    return st.st_uid == ::getuid() || st.st_uid == 0;
}

void append_components(std::string_view path, std::deque<std::string>& out) {
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) out.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
}

tl::unexpected<PlaceError> refuse(Refusal refusal, std::string place) {
    return tl::unexpected<PlaceError>(PlaceError{refusal, std::move(place), {}});
}

tl::unexpected<PlaceError> system_failure(std::string text) {
    return tl::unexpected<PlaceError>(PlaceError{Refusal::NotRefused, {}, std::move(text)});
}

// The folders from the root to where the walk has come, each held open (O_PATH).
class Walk {
  public:
    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        for (int fd : fds_) ::close(fd);
    }
    void push(int fd, std::string name) {
        fds_.push_back(fd);
        names_.push_back(std::move(name));
    }
    void up() {
        if (fds_.size() <= 1) return;  // ".." of the root is the root
        ::close(fds_.back());
        fds_.pop_back();
        names_.pop_back();
    }
    void to_root() {
        while (fds_.size() > 1) up();
    }
    [[nodiscard]] int top() const { return fds_.back(); }
    [[nodiscard]] bool at_root() const { return fds_.size() == 1; }
    // The folders below the root.
    [[nodiscard]] std::size_t depth() const { return fds_.size() - 1; }
    [[nodiscard]] int release_top() {
        const int fd = fds_.back();
        fds_.pop_back();
        return fd;
    }
    // The path of `next` in the folder reached.
    [[nodiscard]] std::string where(const std::string& next) const {
        std::string path;
        for (std::size_t i = 1; i < names_.size(); ++i) path += "/" + names_[i];
        return path + "/" + next;
    }

  private:
    std::vector<int> fds_;
    std::vector<std::string> names_;
};

// The target of the link held open by `link_fd` (O_PATH | O_NOFOLLOW): the very link whose owner
// was checked, whatever has its name by now.
Result<std::string> read_link(int link_fd) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlinkat(link_fd, "", buf.data(), buf.size());
        if (n < 0) return fail(std::strerror(errno));
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

// A new file of an unpredictable name beside `name` (relative to dir_fd), created exclusively.
Result<std::pair<int, std::string>> create_temporary(int dir_fd, const std::string& name,
                                                     const std::string& shown) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return fail(errno_text("getrandom", shown, errno));
        std::string temporary = name + ".";
        for (unsigned char r : random) temporary += kLetters[r % (sizeof kLetters - 1)];
        const int fd = ::openat(dir_fd, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair(fd, std::move(temporary));
        if (errno != EEXIST) return fail(errno_text("open", shown + ".XXXXXX", errno));
    }
    return fail(errno_text("open", shown + ".XXXXXX", EEXIST));
}

// Writes `bytes` to a new file beside `name` (relative to dir_fd) and renames it to `name`,
// unless what has that name belongs to another user. `shown` names the file in errors.
PlaceResult<void> write_replacing(int dir_fd, const std::string& name, const std::string& shown,
                                  std::span<const std::uint8_t> bytes) {
    auto created = create_temporary(dir_fd, name, shown);
    if (!created) return system_failure(created.error().text);
    int fd = created->first;
    const std::string temporary = std::move(created->second);
    auto abandon = [&](tl::unexpected<PlaceError> error) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return error;
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(system_failure(errno_text("write", shown, n < 0 ? errno : EIO)));
        done += static_cast<std::size_t>(n);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(system_failure(errno_text("close", shown, errno)));
    // Where no name exists the rename must not replace one that appears meanwhile; where one
    // exists it must be this user's, which nobody else can then replace (sticky or own folder).
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (st.st_uid != ::getuid()) return abandon(refuse(Refusal::ForeignFile, shown));
            if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0) return {};
            return abandon(system_failure(errno_text("rename", shown, errno)));
        }
        if (errno != ENOENT) return abandon(system_failure(errno_text("stat", shown, errno)));
        if (::renameat2(dir_fd, temporary.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EINVAL &&  // a file system without RENAME_NOREPLACE
            ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0)
            return {};
        if (errno != EEXIST) return abandon(system_failure(errno_text("rename", shown, errno)));
    }
    return abandon(system_failure(errno_text("rename", shown, EEXIST)));
}

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The target of the link `name` in `dir_fd`, which opening it as a folder without following links
// failed on with `err`: refused unless it belongs to this user or root; a system failure when it
// is no link, or after kMostLinks links.
PlaceResult<std::string> follow_link(int dir_fd, const std::string& name, const std::string& here,
                                     int err, int& links) {
    if (err != ELOOP && err != ENOTDIR) return system_failure(std::strerror(err));
    // Checked and read through one descriptor of the link itself, so that a link put in its
    // place after the check is never followed.
    const int link_fd = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat link {};
    if (link_fd < 0 || ::fstat(link_fd, &link) != 0 || !S_ISLNK(link.st_mode)) {
        if (link_fd >= 0) ::close(link_fd);
        return system_failure(std::strerror(err));
    }
    const bool trusted = trusted_link(link);
    auto target = trusted ? read_link(link_fd) : Result<std::string>();
    ::close(link_fd);
    if (!trusted) return refuse(Refusal::ForeignLink, here);
    if (++links > kMostLinks) return system_failure(std::strerror(ELOOP));
    if (!target) return system_failure(target.error().text);
    return std::move(*target);
}

}  // namespace

Result<void> write_private_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto written = write_replacing(AT_FDCWD, path, path, bytes);
    if (written) return {};
    if (written.error().refusal == Refusal::ForeignFile)
        return fail(path + " belongs to another user");
    return fail(written.error().text);
}

PlaceResult<Folder> Folder::create(const std::string& path) {
    if (path.find('\0') != std::string::npos) return system_failure(std::strerror(EINVAL));
    // Bounded as the system bounds a path it is given, before anything is walked: the walk's
    // work grows with the number of names.
    if (path.size() >= PATH_MAX) return system_failure(std::strerror(ENAMETOOLONG));
    std::deque<std::string> todo;
    append_components(path, todo);
    for (const auto& name : todo)
        if (name.size() > NAME_MAX) return system_failure(std::strerror(ENAMETOOLONG));
    if (!path.starts_with('/')) {
        std::vector<char> cwd(4096);
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) return system_failure(std::strerror(errno));
            cwd.resize(cwd.size() * 2);
        }
        std::deque<std::string> here;
        append_components(cwd.data(), here);
        todo.insert(todo.begin(), here.begin(), here.end());
    }
    // A path deeper than the bound is refused before anything is made: the walk holds each
    // folder open, and nobody keeps recordings that deep.
    std::size_t levels = 0;
    for (const auto& name : todo) {
        if (name == "..")
            levels -= levels > 0 ? 1 : 0;
        else if (name != "." && ++levels > kMostFolderLevels)
            return refuse(Refusal::TooDeep, path);
    }

    Walk walk;
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return system_failure(std::strerror(errno));
    walk.push(root, "");
    struct stat st {};
    if (::fstat(root, &st) != 0) return system_failure(std::strerror(errno));
    if (!trusted_folder(st)) return refuse(Refusal::SharedFolder, "/");

    // The whole path is resolved before anything is made: the missing folders wait here, below
    // the last folder reached, and are made at the end, so a refusal leaves nothing behind.
    std::vector<std::string> missing;
    std::size_t steps = 0;
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        // Links add names to walk; their number bounds the walk's work.
        if (++steps > kMostSteps) return system_failure(std::strerror(ELOOP));
        if (name == ".") continue;
        if (name == "..") {
            if (!missing.empty())
                missing.pop_back();
            else
                walk.up();
            continue;
        }
        // Links may lead deeper than the path itself.
        if (walk.depth() + missing.size() >= kMostFolderLevels)
            return refuse(Refusal::TooDeep, path);
        if (!missing.empty()) {  // inside a folder still to be made
            missing.push_back(name);
            continue;
        }
        const std::string here = walk.where(name);
        if (walk.at_root() && (name == "proc" || name == "sys" || name == "dev"))
            return refuse(Refusal::SystemFolder, here);
        int fd = ::openat(walk.top(), name.c_str(), kFolderFlags);
        if (fd < 0 && errno == ENOENT) {
            missing.push_back(name);
            continue;
        }
        if (fd < 0) {
            auto link = follow_link(walk.top(), name, here, errno, links);
            if (!link) return tl::unexpected(link.error());
            if (link->starts_with('/')) walk.to_root();
            std::deque<std::string> parts;
            append_components(*link, parts);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        walk.push(fd, name);
        if (::fstat(fd, &st) != 0) return system_failure(std::strerror(errno));
        if (!trusted_folder(st)) return refuse(Refusal::SharedFolder, here);
    }
    for (const auto& name : missing) {
        const std::string here = walk.where(name);
        if (::mkdirat(walk.top(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return system_failure(std::strerror(errno));
        // What another user put under the name meanwhile (in a sticky folder) is not used.
        const int fd = ::openat(walk.top(), name.c_str(), kFolderFlags);
        if (fd < 0) {
            auto link = follow_link(walk.top(), name, here, errno, links);
            return tl::unexpected(link ? PlaceError{Refusal::NotRefused, {}, std::strerror(EEXIST)}
                                       : link.error());
        }
        walk.push(fd, name);
        if (::fstat(fd, &st) != 0) return system_failure(std::strerror(errno));
        if (!trusted_folder(st)) return refuse(Refusal::SharedFolder, here);
    }
    return Folder(path, walk.release_top());
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Folder::path_of(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
}

Result<std::optional<NewFile>> Folder::create_new_file(const std::string& name) const {
    const std::string path = path_of(name);
    const int fd = ::openat(fd_, name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return std::optional<NewFile>();
        return fail(errno_text("open", path, errno));
    }
    std::string child_path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    return std::optional<NewFile>(std::in_place, path, std::move(child_path), fd);
}

PlaceResult<void> Folder::replace_file(const std::string& name,
                                       std::span<const std::uint8_t> bytes) const {
    return write_replacing(fd_, name, path_of(name), bytes);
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

}  // namespace platform
