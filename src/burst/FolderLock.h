#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro::burst {

// The lock file inside the working folder.
inline constexpr std::string_view kLockFileName = ".tessaro.lock";

// An exclusive lock on a working folder, held from acquire until the object
// goes (or the process ends, whatever the way). A second lock on the same
// folder, from this process or another, is Busy while the first is held.
class FolderLock {
  public:
    enum class Status {
        Held,      // the lock is ours
        Busy,      // another run holds it
        NoFolder,  // the folder does not exist, so nothing can be written there
        Failed,    // the lock file cannot be made or locked; see cause()
    };

    static FolderLock acquire(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    Status status() const { return m_status; }
    // The system's description of the failure, for Failed.
    const std::string& cause() const { return m_cause; }
    const std::filesystem::path& path() const { return m_path; }

    // Gives the lock up now; nothing happens when it is not held.
    void release();

  private:
    FolderLock(Status status, std::filesystem::path path, int fd, std::string cause);

    Status m_status;
    std::filesystem::path m_path;
    int m_fd = -1;
    std::string m_cause;
};

// Removes the temporary files that a killed process left in the working
// folder: the ".<name>.tmp-<pid>-<n>" files of the settings writer and the
// PDF saves whose process no longer runs. Called with the folder's lock
// held. Returns how many files went.
int removeStaleTemporaries(const std::filesystem::path& folder);

}  // namespace tessaro::burst
