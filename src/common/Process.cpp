#include "common/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace tessaro {

namespace {

constexpr size_t kOutputLimit = 16 * 1024;

// A file descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

  private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

bool makePipe(Pipe& pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read = Fd(fds[0]);
    pipe.write = Fd(fds[1]);
    return true;
}

void setNonBlocking(const Fd& fd) {
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Reads what the pipe holds into output (kept up to the limit); closes the
// pipe at its end or on an error. Returns whether anything was read.
bool readSome(Fd& fd, std::string& output) {
    char buffer[4096];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        if (output.size() < kOutputLimit) {
            output.append(buffer, std::min(static_cast<size_t>(n), kOutputLimit - output.size()));
        }
        return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
    return false;
}

// In the child: the pipes in place of its standard input and output, and
// the program in place of the child. When execv fails its errno goes up the
// exec pipe.
[[noreturn]] void becomeProgram(const std::vector<char*>& args, const Pipe& in, const Pipe& out,
                                const Pipe& exec) {
    // Only async-signal-safe calls from here to execv.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(in.read.get(), STDIN_FILENO);
    dup2(out.write.get(), STDOUT_FILENO);
    dup2(out.write.get(), STDERR_FILENO);
    execv(args[0], args.data());
    int error = errno;
    ssize_t ignored = ::write(exec.write.get(), &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// Feeds the input to the program and takes its output until it ends
// (true, its status set) or the deadline passes or waiting fails (false).
bool exchange(pid_t pid, const std::string& input, Pipe& in, Pipe& out,
              std::chrono::steady_clock::time_point deadline, ProcessResult& result,
              size_t& written, int& status) {
    bool ended = false;
    while (!ended) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (out.read.open()) {
            fds[count++] = {out.read.get(), POLLIN, 0};
        }
        if (in.write.open()) {
            fds[count++] = {in.write.get(), POLLOUT, 0};
        }
        if (count == 0) {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
            continue;
        }
        if (poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 50))) < 0 &&
            errno != EINTR) {
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == out.read.get()) {
                readSome(out.read, result.output);
            } else if (fds[i].fd == in.write.get()) {
                ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    in.write.reset();
                }
                if (written == input.size()) {
                    in.write.reset();  // the end of the input
                }
            }
        }
    }
    return ended;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit) {
    ProcessResult result;
    if (argv.empty()) {
        result.output = "no program given";
        return result;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    Pipe in;
    Pipe out;
    Pipe exec;  // carries errno when execv fails
    if (!makePipe(in) || !makePipe(out) || !makePipe(exec)) {
        result.output = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        result.output = std::string("cannot start a process: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        becomeProgram(args, in, out, exec);
    }
    setpgid(pid, pid);
    out.write.reset();
    exec.write.reset();
    // The read end of the input stays open here: what is left in the pipe
    // when the program ends is what it did not read, and a write to a program
    // that has gone fails softly instead of raising SIGPIPE.

    int execError = 0;
    ssize_t got = ::read(exec.read.get(), &execError, sizeof execError);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        waitpid(pid, nullptr, 0);
        result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(execError);
        return result;
    }
    result.started = true;

    setNonBlocking(in.write);
    setNonBlocking(out.read);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t written = 0;
    if (input.empty()) {
        in.write.reset();
    }
    int status = 0;
    const bool ended = exchange(pid, input, in, out, deadline, result, written, status);
    if (!ended) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (!result.timedOut) {
            result.output += "\nwaiting for the program failed";
        }
        return result;
    }
    // Take the output that is already there; a process the program left
    // behind may keep the pipe open, so do not wait for its end.
    while (out.read.open() && readSome(out.read, result.output)) {
    }
    int unread = 0;
    if (ioctl(in.read.get(), FIONREAD, &unread) != 0) {
        unread = 0;
    }
    result.inputRead = written - std::min(written, static_cast<size_t>(unread));
    result.readAllInput = result.inputRead == input.size();
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace tessaro
