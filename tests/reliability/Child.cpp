#include "Child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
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
        if (!killSent && command.killAfter && elapsed >= *command.killAfter) {
            ::kill(pid, SIGKILL);
            killSent = true;
            result.killedAsAsked = true;
        }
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
        // Killed too late: the child had already finished by itself.
        result.killedAsAsked = false;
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
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = startChild(command, outFile, errFile);
    ChildResult result = waitChild(pid, command, outFile, errFile, started);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return result;
}

}  // namespace tessaro::reliability
