#include "Child.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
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

    // The watch's descriptor, readable when the folder reported something,
    // and whether the file was made by what it reported (by any process).
    int fd() const { return m_fd; }
    bool madeYet() { return drainEvents(); }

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

// The system calls by which a process makes a file under a name: an open
// that may create, a rename and a link (x86-64 numbers).
#if defined(__x86_64__)
constexpr bool kCanHoldFileMaking = true;
#else
constexpr bool kCanHoldFileMaking = false;
#endif

// Installs, in the child before it execs, a filter that holds each system
// call that could make a file until the parent has looked at it (seccomp's
// user notification). Returns the listener's descriptor, or -1 when the
// kernel cannot (the parent then watches the folder instead).
int holdFileMaking() {
#if defined(__x86_64__)
    // Each of these holds when it could make a file: the open calls only
    // with O_CREAT.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 13, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 12, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 11, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 10, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 9, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_creat, 8, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // open: flags are the second argument.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
        // openat: flags are the third.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
    program.filter = filter;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
#else
    return -1;
#endif
}

// The name a held system call makes, read from the child's memory; empty
// when it makes none or cannot be read.
std::string madeName(const struct seccomp_notif& call) {
    unsigned long long address = 0;
    switch (call.data.nr) {
        case SYS_open:
        case SYS_creat:
            address = call.data.args[0];
            break;
        case SYS_openat:
        case SYS_rename:
        case SYS_link:
            address = call.data.args[1];
            break;
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_linkat:
            address = call.data.args[3];
            break;
        default:
            return {};
    }
    const std::string memory = "/proc/" + std::to_string(call.pid) + "/mem";
    const int fd = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char path[4097] = {};
    const ssize_t got = ::pread(fd, path, sizeof path - 1, static_cast<off_t>(address));
    ::close(fd);
    if (got <= 0) {
        return {};
    }
    const std::string made(path, ::strnlen(path, static_cast<std::size_t>(got)));
    return std::filesystem::path(made).filename().string();
}

// What a supervision of the child's held file-making calls is after: the
// file whose making ends the child, or the call the child is held at and
// killed (the n-th, before it goes on: the child has done all its work up to
// it); neither, to count the calls of an undisturbed run.
struct HeldKill {
    std::optional<std::filesystem::path> file;
    std::optional<int> atCall;
    MadeFileWatch* watch = nullptr;  // the file's folder, for another process making it
};

// Answers the child's held file-making calls, letting each go on, until the
// kill's moment: the call that makes the file went on and the file is there,
// or the call to be held at came. From then on no call of the child that
// could make a file goes on (they stay held) until it is killed. Returns
// whether the moment came (false when the child ended or the deadline came
// first); `answered` counts the calls let go on.
bool superviseHeld(int listener, pid_t pid, const HeldKill& kill,
                   std::chrono::steady_clock::time_point deadline, int& answered) {
    const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int watchFd = kill.watch != nullptr ? kill.watch->fd() : -1;
    bool made = false;
    while (!made) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // Another process may make the file (a server the child talks to),
        // so the folder is watched too.
        struct pollfd fds[3] = {{listener, POLLIN, 0}, {exitFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
        const int ready = ::poll(fds, watchFd >= 0 ? 3 : 2,
                                 static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (kill.watch != nullptr && kill.watch->madeYet()) {
            made = true;
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 ||
                (exitFd >= 0 && (fds[1].revents & POLLIN) != 0)) {
                break;  // the child ended
            }
            continue;
        }
        struct seccomp_notif call {};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
            continue;  // the call went away (the thread was killed)
        }
        if (kill.atCall && answered + 1 >= *kill.atCall) {
            made = true;  // held here, unanswered, until the kill
            break;
        }
        const std::string name = kill.file ? madeName(call) : std::string();
        struct seccomp_notif_resp answer {};
        answer.id = call.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        const bool ours = kill.file && !name.empty() && name == kill.file->filename().string() &&
                          ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) == 0;
        (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
        ++answered;
        if (!ours) {
            continue;
        }
        // The call goes on in the child; the file is there when it is done.
        for (int wait = 0; wait < 2000; ++wait) {
            std::error_code ec;
            if (std::filesystem::exists(*kill.file, ec)) {
                made = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    if (exitFd >= 0) {
        ::close(exitFd);
    }
    return made;
}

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
    return startChild(command, outFile, errFile, nullptr);
}

pid_t startChild(const ChildCommand& command, const std::filesystem::path& outFile,
                 const std::filesystem::path& errFile, int* listener) {
    // With a listener asked for, the child tells the parent the number of
    // its seccomp listener (or -1) on `told` and execs once the parent has
    // taken a copy of it (`go`).
    int told[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (listener != nullptr && (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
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
        if (listener != nullptr) {
            ::close(told[1]);
            ::close(go[0]);
            int number = -1;
            *listener = -1;
            if (pid > 0 && ::read(told[0], &number, sizeof number) == sizeof number &&
                number >= 0) {
                const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (process >= 0) {
                    *listener = static_cast<int>(::syscall(SYS_pidfd_getfd, process, number, 0));
                    ::close(process);
                }
            }
            ::close(told[0]);
            (void)!::write(go[1], "g", 1);
            ::close(go[1]);
        }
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
    if (listener != nullptr) {
        const int held = kCanHoldFileMaking ? holdFileMaking() : -1;
        (void)!::write(told[1], &held, sizeof held);
        char ready = 0;
        (void)!::read(go[0], &ready, 1);
        if (held >= 0) {
            ::close(held);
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
    const bool hold = command.killWhenMade || command.killAtCall || command.countFileCalls;
    int listener = -1;
    const pid_t pid = startChild(command, outFile, errFile, hold ? &listener : nullptr);
    bool made = false;
    int answered = 0;
    if (listener >= 0) {
        // The child's calls that make files wait for this thread, so the kill
        // comes before it makes any other file, however busy the machine.
        HeldKill kill{command.killWhenMade, command.killAtCall, watch ? &*watch : nullptr};
        made = superviseHeld(listener, pid, kill, started + command.timeout, answered);
    } else if (watch) {
        made = watch->waitUntilMade(pid, started + command.timeout);
    }
    if (made) {
        ::kill(pid, SIGKILL);
    }
    if (listener >= 0) {
        ::close(listener);
    }
    ChildResult result = waitChild(pid, command, outFile, errFile, started);
    result.madeKillFile = made;
    // Not when killed too late: the child had already finished by itself.
    result.killedAsAsked = made && result.signal == SIGKILL;
    result.heldCalls = listener >= 0 ? answered : -1;
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return result;
}

}  // namespace tessaro::reliability
