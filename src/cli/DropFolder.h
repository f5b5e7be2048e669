#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace tessaro::cli {

// Whether a name in a drop folder is a document to take: it ends in ".pdf"
// (any letter case) and does not begin with "." (hidden and temporary files,
// written under a dot name and renamed when complete).
bool isDropCandidate(std::string_view name);

// Whether some process still holds the file open for writing (tested with a
// read lease, which the kernel refuses while a writer has it open). A file
// whose lease cannot be tested (another user's, a file system without
// leases) counts as complete.
bool isOpenForWriting(const std::filesystem::path& file);

// A folder watched through inotify for files that are complete: written and
// closed (IN_CLOSE_WRITE) or renamed in (IN_MOVED_TO).
class DropFolder {
  public:
    // Starts watching. The error names the folder and the cause.
    static Result<DropFolder> open(const std::filesystem::path& folder);
    DropFolder(DropFolder&& other) noexcept;
    DropFolder& operator=(DropFolder&&) = delete;
    DropFolder(const DropFolder&) = delete;
    ~DropFolder();

    const std::filesystem::path& folder() const { return m_folder; }

    // The candidates in the folder now, in name order: what was there before
    // the watch began, or what a lost event may have left.
    std::vector<std::string> scan() const;

    enum class Wake {
        Names,    // names arrived (candidates only; a lost event asks for a scan)
        Rescan,   // events were lost: scan the folder
        Stop,     // stopFd became readable
        Timeout,  // nothing within the time given
        Gone,     // the folder was removed or moved away
    };
    // Waits for what comes first: candidate names (appended to names), the
    // stop descriptor, or the timeout (negative: none).
    Wake wait(int stopFd, std::chrono::milliseconds timeout, std::vector<std::string>& names);

  private:
    DropFolder(std::filesystem::path folder, int fd) : m_folder(std::move(folder)), m_fd(fd) {}
    std::filesystem::path m_folder;
    int m_fd = -1;
};

}  // namespace tessaro::cli
