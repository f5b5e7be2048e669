/*
 * Checks the lock that keeps two runs out of one folder. acquire returns at once with a status:
 * Held, Busy when another holder exists, NoFolder, or Failed with a cause. The lock ends with its
 * object, with release() or with the process that holds it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "burst/FolderLock.h"
#include "support/TempDir.h"

namespace tessaro::burst {
namespace {

using testing::TempDir;

TEST(FolderLock, IsExclusiveUntilReleased) {
    TempDir dir;
    {
        FolderLock first = FolderLock::acquire(dir.path());
        ASSERT_EQ(first.status(), FolderLock::Status::Held);
        // Both attempts come from one process, so the lock must also exclude a second object in
        // the same process.
        EXPECT_EQ(FolderLock::acquire(dir.path()).status(), FolderLock::Status::Busy);
    }
    // This temporary dies at the end of the statement and frees the lock for the next acquire.
    EXPECT_EQ(FolderLock::acquire(dir.path()).status(), FolderLock::Status::Held);
    FolderLock early = FolderLock::acquire(dir.path());
    early.release();
    EXPECT_EQ(FolderLock::acquire(dir.path()).status(), FolderLock::Status::Held);
}

TEST(FolderLock, IsReleasedWhenTheHoldingProcessDies) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FolderLock lock = FolderLock::acquire(dir.path());
        const char held = lock.status() == FolderLock::Status::Held ? 'y' : 'n';
        (void)!write(ready[1], &held, 1);
        pause();
        _exit(0);
    }
    char held = 0;
    // The read blocks until the child has tried to take the lock, so the Busy check below cannot
    // run too early.
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_EQ(FolderLock::acquire(dir.path()).status(), FolderLock::Status::Busy);
    // SIGKILL lets no destructor run, so the system has to drop the lock; waitpid makes sure the
    // child is gone before the folder is tried again.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(FolderLock::acquire(dir.path()).status(), FolderLock::Status::Held);
}

// No other user may open the lock file (and hold the lock), also when an
// earlier run left it open to them.
TEST(FolderLock, TheLockFileIsPrivate) {
    TempDir dir;
    const std::filesystem::path file = dir / std::string(kLockFileName);
    // Under this umask a file created with mode 0666 would end up 0644, so the 0600 checked below
    // has to come from the lock code.
    const mode_t before = ::umask(022);
    for (bool leftOpen : {false, true}) {
        SCOPED_TRACE(leftOpen ? "left 0666 by an earlier run" : "new");
        if (leftOpen) {
            ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        }
        FolderLock lock = FolderLock::acquire(dir.path());
        ASSERT_EQ(lock.status(), FolderLock::Status::Held);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ::umask(before);
}

TEST(FolderLock, TellsAMissingFolderFromAnUnwritableOne) {
    TempDir dir;
    EXPECT_EQ(FolderLock::acquire(dir / "missing").status(), FolderLock::Status::NoFolder);
    testing::writeFile(dir / "file", "x");
    FolderLock underFile = FolderLock::acquire(dir / "file");
    EXPECT_EQ(underFile.status(), FolderLock::Status::Failed);
    EXPECT_FALSE(underFile.cause().empty());
}

}  // namespace
}  // namespace tessaro::burst
