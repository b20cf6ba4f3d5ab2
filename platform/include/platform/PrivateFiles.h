// Folders and files that the client creates for itself or because a page asked: folders are
// closed to other users (0700), files too (0600), and no link is ever followed where the client
// creates something.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/Result.h"

namespace platform {

// Creates folder `path` (0700) when it is missing and answers whether it is private: refused
// unless it is a real folder (not a link) owned by this user with mode 0700.
[[nodiscard]] Result<void> ensure_private_folder(const std::string& path);

// The user's private folder for sockets and pipes: the runtime folder ($XDG_RUNTIME_DIR), else
// "tavrix-runtime" in the user's cache folder under the home (created 0700, refused unless it is
// the user's own closed folder), never a name in a folder that other users share.
[[nodiscard]] Result<std::string> private_runtime_folder();

// Creates each missing folder of `path`, 0700; folders that exist are left as they are. Fails
// with the system's description of what went wrong ("Not a directory", ...).
[[nodiscard]] Result<void> create_folders(const std::string& path);

// Writes `bytes` as file `path` (0600), replacing what was there: they go to a new file of an
// unpredictable name in the same folder (created exclusively) that is then renamed to `path`,
// so a link at `path` is replaced, never written through. Another user's file is not replaced.
[[nodiscard]] Result<void> write_private_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes);

// A file the client has just created for another process to fill (the encoder's output). That
// process is given child_path(), which names this very file even if its name is replaced in the
// meantime (on Linux "/proc/<pid>/fd/<n>"), so it writes where the client created and nowhere
// else; the file stays open as long as this object lives.
class NewFile {
  public:
    NewFile(std::string path, std::string child_path, int fd)
        : path_(std::move(path)), child_path_(std::move(child_path)), fd_(fd) {}
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    ~NewFile();

    // The name it was created under.
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::string& child_path() const { return child_path_; }
    // Removes the file when nothing was written to it and it is still under its name.
    void remove_if_empty();

  private:
    std::string path_;
    std::string child_path_;
    int fd_;
};

// The deepest folder a page may name, counted in folders below the root.
inline constexpr std::size_t kMostFolderLevels = 128;

// Why a folder that a page named, or a file in it, was not used. The wording for the page is
// chosen above the platform; `place` is the folder, link or file at fault as reached (links
// resolved), `text` the system's description when nothing was refused but a call failed.
enum class Refusal {
    NotRefused,    // nothing was refused; a system call failed
    SystemFolder,  // under /proc, /sys or /dev
    ForeignLink,   // a link of another user on the way
    SharedFolder,  // a folder of another user, or one that anyone may write without the sticky bit
    ForeignFile,   // the file to be replaced belongs to another user
    TooDeep,       // more than kMostFolderLevels folders below the root
};
struct PlaceError {
    Refusal refusal = Refusal::NotRefused;
    std::string place;
    std::string text;
};
template <typename T>
using PlaceResult = tl::expected<T, PlaceError>;

// A folder that a page named, created where missing and held open, so that files are made in
// the very folder that was checked even if a name on its path is replaced later.
//
// Every folder on the way, from the root, must belong to this user or to root, and one that
// anyone may write, or a group other than the user's own, must have the sticky bit (as /tmp
// has); a link on the way is followed only when it belongs to this user or to root, its target
// checked in the same way. The user's own group counts as the user's only while no other account
// has it (as a member or as its primary group). Missing folders are created one at a time (0700),
// never through a link, once the whole path has been walked and passed. Places under /proc, /sys
// and /dev are refused, and so is a path more than kMostFolderLevels deep; a path longer than the
// system takes (PATH_MAX, or a name over NAME_MAX) fails with the system's text before any walk.
class Folder {
  public:
    // `path` as the page gave it; a relative one (or "", the current folder) is taken from the
    // current folder, whose own path is checked as well.
    [[nodiscard]] static PlaceResult<Folder> create(const std::string& path);
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&&) = delete;
    Folder(const Folder&) = delete;
    ~Folder();

    // The path as given.
    [[nodiscard]] const std::string& path() const { return path_; }
    // `name` joined to path().
    [[nodiscard]] std::string path_of(const std::string& name) const;

    // Creates file `name` here exclusively (0600), never through a link. None when something
    // already has that name (a file, a folder, a link, dangling or not); an error with the
    // system's description for anything else.
    [[nodiscard]] Result<std::optional<NewFile>> create_new_file(const std::string& name) const;

    // Writes `bytes` as file `name` here (0600) as write_private_file does; refused when what
    // has that name belongs to another user.
    [[nodiscard]] PlaceResult<void> replace_file(const std::string& name,
                                                 std::span<const std::uint8_t> bytes) const;

  private:
    Folder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
};

}  // namespace platform
