/*
 * Starts tessaro-cli as a child process with its streams tied to files, either waiting for its end
 * or leaving it to run under a BackgroundCli. Both ways share spawnTessaroCli for arguments,
 * environment and redirections, and exitStatusOf for the wait status. BackgroundCli keeps the pid
 * and the collected status; a status below 0 means no end was collected yet, which waitFor, stop
 * and the destructor check so that an ended child is not signalled or waited for again.
 */
#include "CliProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/PdfGen.h"
#include "support/TempDir.h"

extern char** environ;

namespace tessaro::testing {

// Runs the real tessaro-cli in the folder cwd, with TESSARO_HOME removed from
// the environment so only --home names the working folder.
namespace {

// Spawns tessaro-cli with the arguments in cwd, standard input from the
// file `in`, output and errors to the files given; -1 when it cannot start.
pid_t spawnTessaroCli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      const std::string& in, const std::string& outPath, const std::string& errPath,
                      const std::string& extraEnv = "") {
    std::vector<std::string> argStore{TESSARO_CLI_PATH};
    argStore.insert(argStore.end(), args.begin(), args.end());
    // argStore must be complete before its pointers are taken: a later insert could move the
    // strings and leave argv dangling.
    std::vector<char*> argv;
    for (std::string& arg : argStore) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "TESSARO_HOME=", 13) != 0 &&
            std::strncmp(*entry, "JOURNAL_STREAM=", 15) != 0) {
            envp.push_back(*entry);
        }
    }
    // envp holds plain pointers, so this writable copy has to live until posix_spawn returns.
    std::string extra = extraEnv;
    if (!extra.empty()) {
        envp.push_back(extra.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // File actions run in the order added, so the three files are opened before the folder changes
    // and a relative path would not be looked up in cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the message is built from spawned and not
    // from errno.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return -1;
    }
    return pid;
}

int exitStatusOf(int wstatus) {
    // Exit 2 gives 2; an end by SIGKILL (9) gives 137.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

CliResult runTessaroCli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::string* input) {
    // With files in place of pipes, a child that writes a lot cannot block while waitpid waits for
    // it. The folder must outlive both reads below.
    TempDir capture;
    std::string inPath = "/dev/null";
    if (input != nullptr) {
        inPath = (capture / "in").string();
        writeFile(inPath, *input);
    }
    std::string outPath = (capture / "out").string();
    std::string errPath = (capture / "err").string();
    CliResult result;
    const pid_t pid = spawnTessaroCli(args, cwd, inPath, outPath, errPath);
    if (pid < 0) {
        return result;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = exitStatusOf(wstatus);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

BackgroundCli::BackgroundCli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             bool journal) {
    char pattern[] = "/tmp/tessaro-cli-err-XXXXXX";
    const int fd = ::mkstemp(pattern);
    std::string journalStream;
    struct stat st {};
    // The variable holds device:inode of the capture file. The child reopens that same file by
    // path and only truncates it, so the numbers still match its error stream.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && journal) {
        journalStream =
            "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    m_capture = pattern;
    m_pid = spawnTessaroCli(args, cwd, "/dev/null", "/dev/null", m_capture.string(), journalStream);
}

BackgroundCli::~BackgroundCli() {
    // Once a status is collected the pid may belong to another process, so it must not be
    // signalled.
    if (m_pid > 0 && m_status < 0) {
        ::kill(m_pid, SIGKILL);
        int wstatus = 0;
        ::waitpid(m_pid, &wstatus, 0);
    }
    std::error_code ec;
    std::filesystem::remove(m_capture, ec);
}

std::string BackgroundCli::err() const {
    return readFile(m_capture);
}

bool BackgroundCli::waitFor(const std::string& text, size_t count) {
    // Polled: the machine may be loaded, so the limit is generous and only
    // bounds a test that would otherwise hang.
    for (int i = 0; i < 1200; ++i) {
        const std::string seen = err();
        size_t found = 0;
        // Counts from the start of the file on each pass, so waiting for a second occurrence needs
        // count 2.
        for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1)) {
            ++found;
        }
        if (found >= count) {
            return true;
        }
        int wstatus = 0;
        // WNOHANG gives 0 while the child runs. A collected end is stored at once, since it can be
        // reaped only once; a child that never started counts as 127.
        if (m_pid <= 0 || (m_status < 0 && ::waitpid(m_pid, &wstatus, WNOHANG) == m_pid)) {
            m_status = m_pid <= 0 ? 127 : exitStatusOf(wstatus);
            return false;
        }
        if (m_status >= 0) {
            return false;
        }
        ::usleep(100 * 1000);
    }
    return false;
}

int BackgroundCli::stop(int signal) {
    if (m_status >= 0 || m_pid <= 0) {
        return m_status;
    }
    ::kill(m_pid, signal);
    int wstatus = 0;
    ::waitpid(m_pid, &wstatus, 0);
    m_status = exitStatusOf(wstatus);
    return m_status;
}

}  // namespace tessaro::testing
