// Replacing an installed program folder with the contents of an archive in one step: the
// archive is unpacked into a hidden folder beside the target (same file system), checked by
// the caller, flushed to disk and exchanged with the target atomically, so that any failure
// leaves the target as it was. A private file for the archive itself, with no name anywhere,
// so that nothing of a download outlives the process.
//
// Threads: any thread; unpacking and the swap block.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/Result.h"

namespace platform {

// A file of this process alone, with no name in any folder: it vanishes when closed, however
// the process ends. Move-only; one thread at a time.
class AnonymousFile {
  public:
    // Creates the file in `folder` (made 0700 when missing), which should be on a disk rather
    // than in memory.
    [[nodiscard]] static Result<AnonymousFile> create(const std::string& folder);
    AnonymousFile(AnonymousFile&& other) noexcept;
    AnonymousFile& operator=(AnonymousFile&& other) noexcept;
    ~AnonymousFile();

    [[nodiscard]] Result<void> append(std::span<const std::uint8_t> bytes);
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }

  private:
    AnonymousFile(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string folder_;  // for error texts
};

// An archive unpacked beside the folder it is to replace. Its destructor removes what it holds:
// the unpacked tree before the swap, the folder's old contents after it. Move-only.
class StagedFolder {
  public:
    // Unpacks the archive of `archive_fd` (a gzip-compressed tar of the folder's contents, read
    // from its start) beside `folder`. Refuses, as tar does, an entry with an absolute path or a
    // ".." component, a hard link whose target is one, and any entry that would be written
    // through a symbolic link; refuses devices and pipes. Symbolic links themselves are kept as
    // they are. Owners are not restored; modes lose their set-id bits.
    [[nodiscard]] static Result<StagedFolder> unpack(int archive_fd, const std::string& folder);
    StagedFolder(StagedFolder&& other) noexcept;
    StagedFolder& operator=(StagedFolder&& other) = delete;
    ~StagedFolder();

    // The unpacked tree, for the caller's checks before the swap.
    [[nodiscard]] const std::string& path() const { return path_; }
    // Flushes the unpacked tree to disk, then exchanges it with the folder in one step.
    [[nodiscard]] Result<void> swap_in();

  private:
    StagedFolder(std::string path, std::string folder)
        : path_(std::move(path)), folder_(std::move(folder)) {}
    std::string path_;
    std::string folder_;
};

// Removes what an interrupted update left beside `folder` (unpacked trees, old contents,
// archives of earlier versions). Answers how many entries went.
std::size_t remove_update_leftovers(const std::string& folder);

}  // namespace platform
