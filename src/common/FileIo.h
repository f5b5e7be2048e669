#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace tessaro {

// How an atomic write treats a file that already exists at the path.
enum class ExistingFile {
    Replace,  // the new content replaces it in one rename
    Keep,     // the existing file wins and the write reports AlreadyExists
};

enum class WriteOutcome { Written, AlreadyExists };

// When a write reaches the disk: flushed before the call returns, or left to
// the caller, who makes a batch of files durable at once (syncFileSystem).
enum class Durability { Now, Later };

// A file written beside its target under a hidden temporary name
// (".<target name>.tmp-<process>-<n>") that takes the target's name only on
// commit, so the target never holds a partial file. Removed again unless
// committed. Used from one thread at a time.
class TemporaryFile {
  public:
    // Creates the temporary file, with the permission bits given, or without
    // them 0666 under the process's umask. The error is the system's reason.
    static Result<TemporaryFile> create(const std::filesystem::path& target,
                                        std::optional<unsigned> mode = std::nullopt);
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // Writes all the bytes; false with the reason kept for commit.
    bool write(std::string_view bytes);
    // Flushes the file to disk (when sync), closes it and gives it the
    // target's name: replacing an existing file in one rename, or, with
    // ExistingFile::Keep, never replacing one. The folder is synced too
    // when sync is set. The error is the system's reason.
    Result<WriteOutcome> commit(ExistingFile existing, bool sync);
    const std::filesystem::path& path() const { return m_path; }
    // Gives the file, before its commit, another target in the same folder
    // (the temporary name stays); false, and no change, for one elsewhere.
    bool retarget(const std::filesystem::path& target);
    // The system's reason for the first failed write; empty when none failed.
    std::string writeFailure() const;

  private:
    TemporaryFile(std::filesystem::path target, std::filesystem::path path, int fd)
        : m_target(std::move(target)), m_path(std::move(path)), m_fd(fd) {}
    std::filesystem::path m_target;
    std::filesystem::path m_path;
    int m_fd = -1;
    int m_error = 0;
    bool m_committed = false;
};

// True for a name TemporaryFile gives its files.
bool isTemporaryName(std::string_view fileName);

// Writes the bytes to a temporary file in the same folder, flushes it to disk
// (unless the caller does, Durability::Later) and then moves it into place,
// so readers see the old file or the new one and never a partial one. The new
// file gets the given permission bits, or without them 0666 under the
// process's umask. A failure is an error naming the path and the cause; no
// temporary file is left behind.
Result<WriteOutcome> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                         std::optional<unsigned> mode, ExistingFile existing,
                                         std::string_view what,
                                         Durability durability = Durability::Now);

// Flushes a file that was written and closed, and then its folder, to the
// disk, so the file's content and its name survive a power loss. An error
// names the file and the cause.
Result<void> syncToDisk(const std::filesystem::path& path, std::string_view what);

// Flushes everything written to the file system that holds the folder to the
// disk at once: the files written there with Durability::Later, their names
// and their folders. One flush costs about what one file's does, so a batch of
// hundreds of files is made durable for the price of one. An error names the
// folder and the cause.
Result<void> syncFileSystem(const std::filesystem::path& folder, std::string_view what);

// Flushes a folder's entries to the disk, as far as it can, so a name just
// made or removed there survives a power loss.
void syncFolder(const std::filesystem::path& folder);

// Writes all the bytes to an open descriptor, and flushes them to the disk
// when sync is set; false with errno set when a write or the flush fails.
bool writeAllToFd(int fd, std::string_view bytes, bool sync);

// Creates the folder and its missing parents with mode 0700, so what is kept
// there is the user's alone; folders that exist are left as they are. The
// error names the folder that could not be made, what it is for and the cause.
Result<void> makePrivateFolders(const std::filesystem::path& folder, std::string_view what);

// Reads a whole file. A file that does not exist is the error Errc::NotFound,
// any other failure Errc::Unreadable; both name the path and the cause.
Result<std::string> readWholeFile(const std::filesystem::path& path, std::string_view what);

}  // namespace tessaro
