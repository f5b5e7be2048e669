/*
 * Runs a program directly, without a shell, feeds it the input and gathers its standard output and
 * error in one text, all within a time limit. runProcess forks, learns through a third pipe
 * whether execv worked, then loops over reading, writing and checking for the program's end. A
 * program that has not ended when the loop stops is killed with its process group. Failures are
 * told through the fields of ProcessResult, with the reason in its output.
 */
#include "mail/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tessaro::mail {

namespace {

// Tested before each piece of up to 4096 bytes is added, so the kept text can reach 16383 + 4096 =
// 20479 bytes.
constexpr size_t kOutputLimit = 16 * 1024;

// The -1 makes a second call harmless and tells the loop in runProcess that this side is finished.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Blocks SIGPIPE on the calling thread while it writes to a program that may
// have gone, and discards a SIGPIPE raised meanwhile, so the write fails with
// EPIPE instead of ending the process.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &m_old);
    }
    ~SigpipeGuard() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // The pending signal is taken out before the old mask comes back; in the other order it
        // would be delivered right there. The zero timeout keeps sigtimedwait from waiting.
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t m_old{};
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit) {
    ProcessResult result;
    if (argv.empty()) {
        result.output = "no program given";
        return result;
    }
    // Built before the fork, because the child may not allocate memory.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    // The -1 values let the cleanup below run over all three pairs, even if the first pipe2
    // failed.
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int execPipe[2] = {-1, -1};  // carries errno when execv fails
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(execPipe, O_CLOEXEC) != 0) {
        result.output = std::string("cannot create a pipe: ") + std::strerror(errno);
        for (int* p : {inPipe, outPipe, execPipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
        return result;
    }

    // Blocked before the fork, so the child inherits the blocked SIGPIPE and has to undo it.
    SigpipeGuard sigpipeGuard;
    pid_t pid = fork();
    if (pid < 0) {
        result.output = std::string("cannot start a process: ") + std::strerror(errno);
        for (int* p : {inPipe, outPipe, execPipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to execv.
        setpgid(0, 0);
        // Blocked and ignored signals survive execv; the program should start with none blocked
        // and SIGPIPE at its default.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(outPipe[1], STDERR_FILENO);
        // There is no search in PATH, so argv[0] must be a path. execv returns only when it has
        // failed.
        execv(args[0], args.data());
        int error = errno;
        ssize_t ignored = write(execPipe[1], &error, sizeof error);
        (void)ignored;
        // _exit, not exit: the child must not run the parent's exit handlers or flush its buffers
        // a second time.
        _exit(127);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first; the
    // kill(-pid) below needs it.
    setpgid(pid, pid);
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    // Without this the read below would never see the end of the pipe.
    closeFd(execPipe[1]);

    int execError = 0;
    // Waits until execv is decided: success closes the child's end and gives 0 bytes, failure
    // delivers a whole int.
    ssize_t got = read(execPipe[0], &execError, sizeof execError);
    closeFd(execPipe[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        waitpid(pid, nullptr, 0);
        closeFd(inPipe[1]);
        closeFd(outPipe[0]);
        result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(execError);
        return result;
    }
    result.started = true;

    // A program that does not read its input must not block the write beyond the deadline.
    fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t written = 0;
    if (input.empty()) {
        closeFd(inPipe[1]);
    }
    int status = 0;
    bool ended = false;
    while (true) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The program has ended; take what output is already there. A
            // process it left behind may keep the pipe open, so do not wait
            // for the end of the output.
            ended = true;
            fcntl(outPipe[0], F_SETFL, fcntl(outPipe[0], F_GETFL) | O_NONBLOCK);
            char buffer[4096];
            ssize_t n;
            while (outPipe[0] >= 0 && (n = read(outPipe[0], buffer, sizeof buffer)) > 0) {
                if (result.output.size() < kOutputLimit) {
                    result.output.append(buffer, static_cast<size_t>(n));
                }
            }
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Comes after waitpid, so a program that has already ended is not reported as timed out.
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (outPipe[0] >= 0) {
            fds[count++] = {outPipe[0], POLLIN, 0};
        }
        if (inPipe[1] >= 0) {
            fds[count++] = {inPipe[1], POLLOUT, 0};
        }
        // Waits at most 50 ms, so that waitpid soon notices an end that no pipe shows; with 20 ms
        // left it waits 20. With both pipes closed there is nothing to poll, and it sleeps 5 ms at
        // most.
        int timeout = static_cast<int>(std::min<long long>(left.count(), count == 0 ? 5 : 50));
        if (count == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            continue;
        }
        if (poll(fds, count, timeout) < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == outPipe[0] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                ssize_t n = read(outPipe[0], buffer, sizeof buffer);
                if (n > 0) {
                    // Output over the limit is read and dropped, so the program does not block on
                    // a full pipe.
                    if (result.output.size() < kOutputLimit) {
                        result.output.append(buffer, static_cast<size_t>(n));
                    }
                } else if (n == 0 || errno != EINTR) {
                    closeFd(outPipe[0]);
                }
            } else if (fds[i].fd == inPipe[1] && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                    // Closing after the last byte tells the program that its input is complete.
                    if (written == input.size()) {
                        closeFd(inPipe[1]);
                    }
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // The program closed its input early; its exit status tells the rest.
                    closeFd(inPipe[1]);
                }
            }
        }
    }
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    if (!ended) {
        // The group takes the program's children along; the second kill reaches the program itself
        // even if the group was not set up.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (!result.timedOut) {
            result.output += "\nwaiting for the program failed";
        }
        return result;
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace tessaro::mail
