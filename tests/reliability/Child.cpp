#include "Child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessaro::reliability {
namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

[[noreturn]] void childFails(const char* what) {
    const int error = errno;
    const std::string text =
        std::string("child setup failed: ") + what + ": " + std::to_string(error) + "\n";
    (void)!::write(2, text.data(), text.size());
    ::_exit(127);
}

void setLimit(int resource, unsigned long long bytes, const char* what) {
    struct rlimit limit {};
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    limit.rlim_max = static_cast<rlim_t>(bytes);
    if (::setrlimit(resource, &limit) != 0) {
        childFails(what);
    }
}

// Watches a folder for one file to be made in it, from before the child
// starts, so that nothing the child does can come before the watch.
class MadeFileWatch {
  public:
    explicit MadeFileWatch(const std::filesystem::path& file)
        : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), m_file(file) {
        if (m_fd < 0 ||
            ::inotify_add_watch(m_fd, file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            throw std::runtime_error("cannot watch " + file.parent_path().string() + ": " +
                                     std::strerror(errno));
        }
    }
    ~MadeFileWatch() { ::close(m_fd); }
    MadeFileWatch(const MadeFileWatch&) = delete;
    MadeFileWatch& operator=(const MadeFileWatch&) = delete;

    // Blocks until the file is made (true) or the child ends or runs past
    // the deadline without making it (false). Only the child's end, the
    // deadline or an event in the folder wakes it.
    bool waitUntilMade(pid_t pid, std::chrono::steady_clock::time_point deadline) {
        const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        bool made = false;
        while (true) {
            if (drainEvents()) {
                made = true;
                break;
            }
            if (ended(pid)) {
                // What it made before it ended is in the queue by now.
                made = drainEvents();
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            // Without a pidfd (an old kernel) the child's end is noticed
            // within a tenth of a second instead.
            const auto wait = exitFd >= 0 ? left : std::min(left, std::chrono::milliseconds(100));
            struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {exitFd, POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(std::min<long long>(wait.count(), INT_MAX)));
        }
        if (exitFd >= 0) {
            ::close(exitFd);
        }
        return made;
    }

  private:
    static bool ended(pid_t pid) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
               info.si_pid == pid;
    }

    // Reads what the folder reported; true when the file was among it. When
    // the queue overflowed the events are lost, and the folder itself tells.
    bool drainEvents() {
        alignas(struct inotify_event) char buffer[16 * 1024];
        bool made = false;
        while (true) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0) {
                return made;
            }
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    std::error_code ec;
                    made = made || std::filesystem::exists(m_file, ec);
                } else if (event->len > 0 && m_file.filename() == event->name) {
                    made = true;
                }
                at += sizeof(struct inotify_event) + event->len;
            }
        }
    }

    int m_fd;
    std::filesystem::path m_file;
};

}  // namespace

std::string cliPath() {
    return TESSARO_CLI_PATH;
}

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

pid_t startChild(const ChildCommand& command, const std::filesystem::path& outFile,
                 const std::filesystem::path& errFile) {
    std::vector<std::vector<char>> storage;
    for (const std::string& arg : command.argv) {
        storage.emplace_back(arg.begin(), arg.end());
        storage.back().push_back('\0');
    }
    std::vector<char*> argv;
    for (auto& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // The child: only async-signal-safe calls from here to exec.
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        childFails("redirect");
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) {
        childFails("stdin");
    }
    if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) {
        childFails("chdir");
    }
    if (command.addressSpace) {
        setLimit(RLIMIT_AS, *command.addressSpace, "RLIMIT_AS");
    }
    if (command.fileSize) {
        ::signal(SIGXFSZ, SIG_IGN);
        setLimit(RLIMIT_FSIZE, *command.fileSize, "RLIMIT_FSIZE");
    }
    if (command.credentials) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(command.credentials->second) != 0 ||
            ::setuid(command.credentials->first) != 0) {
            childFails("credentials");
        }
    }
    ::execv(argv[0], argv.data());
    childFails("exec");
}

ChildResult waitChild(pid_t pid, const ChildCommand& command, const std::filesystem::path& outFile,
                      const std::filesystem::path& errFile,
                      std::chrono::steady_clock::time_point started) {
    ChildResult result;
    int status = 0;
    struct rusage usage {};
    bool killSent = false;
    while (true) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (!killSent && elapsed >= command.timeout) {
            ::kill(pid, SIGKILL);
            killSent = true;
            result.timedOut = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.peakRssKb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = slurp(outFile);
    result.err = slurp(errFile);
    return result;
}

ChildResult runChild(const ChildCommand& command) {
    char pattern[] = "/tmp/tessaro-child-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    const std::filesystem::path base = folder != nullptr ? folder : "/tmp";
    const std::filesystem::path outFile = base / "out";
    const std::filesystem::path errFile = base / "err";
    std::optional<MadeFileWatch> watch;
    if (command.killWhenMade) {
        watch.emplace(*command.killWhenMade);
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = startChild(command, outFile, errFile);
    const bool made = watch && watch->waitUntilMade(pid, started + command.timeout);
    if (made) {
        ::kill(pid, SIGKILL);
    }
    ChildResult result = waitChild(pid, command, outFile, errFile, started);
    result.madeKillFile = made;
    // Not when killed too late: the child had already finished by itself.
    result.killedAsAsked = made && result.signal == SIGKILL;
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return result;
}

}  // namespace tessaro::reliability
