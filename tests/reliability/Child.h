#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::reliability {

// How to start a child process and what limits it runs under.
struct ChildCommand {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::filesystem::path cwd;
    // Killed with SIGKILL the moment the child makes this file, by creating
    // it or renaming something to its name (the crash under test, at a point
    // of the child's own progress rather than of the clock): the child's
    // calls that make files are held for the parent to look at, so the kill
    // comes before it makes any other (on a kernel without seccomp's user
    // notification, the folder is watched and the kill follows soon after).
    // The file must not exist before the start.
    std::optional<std::filesystem::path> killWhenMade;
    // Killed with SIGKILL when it comes to its n-th system call that could
    // make a file (from 1; held there, so all it did before is done and the
    // call is not), the moment given as a count of its own steps. Needs
    // seccomp's user notification (see ChildResult::heldCalls).
    std::optional<int> killAtCall;
    // Counts the child's calls that could make a file (ChildResult::heldCalls).
    bool countFileCalls = false;
    // Killed with SIGKILL when still running after this long (a runaway).
    std::chrono::seconds timeout{240};
    // RLIMIT_AS in bytes, when set (not usable under AddressSanitizer).
    std::optional<unsigned long long> addressSpace;
    // RLIMIT_FSIZE in bytes, when set; SIGXFSZ is ignored so a write past it
    // fails with EFBIG, as on a full disk.
    std::optional<unsigned long long> fileSize;
    // Run as this user and group (needs root), with no supplementary groups.
    std::optional<std::pair<uid_t, gid_t>> credentials;
};

struct ChildResult {
    int exitStatus = -1;  // -1 when ended by a signal
    int signal = 0;
    bool timedOut = false;
    bool killedAsAsked = false;  // killWhenMade's file was made and the kill ended the child
    bool madeKillFile = false;   // killWhenMade's file was made (or killAtCall's call came)
    // The calls that could make a file the child was let make, held for the
    // parent to look at; -1 when they were not held (the kernel cannot).
    int heldCalls = -1;
    double seconds = 0;
    long peakRssKb = 0;
    std::string out;
    std::string err;
};

// Starts the child, waits for it (or kills it as asked) and measures its wall
// time and peak resident memory.
ChildResult runChild(const ChildCommand& command);

// Starts the child without waiting; its output goes to the given files
// (killWhenMade applies to runChild only).
pid_t startChild(const ChildCommand& command, const std::filesystem::path& outFile,
                 const std::filesystem::path& errFile);
// The same; with `listener`, the child holds each of its system calls that
// could make a file until the parent answers it on *listener (seccomp's user
// notification), or *listener is -1 when the kernel cannot.
pid_t startChild(const ChildCommand& command, const std::filesystem::path& outFile,
                 const std::filesystem::path& errFile, int* listener);
// Waits for a child started with startChild.
ChildResult waitChild(pid_t pid, const ChildCommand& command, const std::filesystem::path& outFile,
                      const std::filesystem::path& errFile,
                      std::chrono::steady_clock::time_point started);

// The path of tessaro-cli in this build.
std::string cliPath();

// True when built with AddressSanitizer (address-space limits do not apply).
bool underAddressSanitizer();

}  // namespace tessaro::reliability
