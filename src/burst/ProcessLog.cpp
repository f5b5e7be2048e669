#include "burst/ProcessLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "common/Text.h"
#include "common/WorkingFolder.h"

namespace tessaro::burst {
namespace {

std::locale userLocale() {
    try {
        return std::locale("");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

Error logError(const std::filesystem::path& path, const char* action, int error) {
    return fail(Errc::Unwritable, "Tessaro cannot " + std::string(action) + " the processing log " +
                                      path.string() + ": " + std::strerror(error) + ".");
}

}  // namespace

std::string formatLocalTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream out;
    out.imbue(userLocale());
    out << std::put_time(&local, "%x %X");
    return out.str();
}

Result<ProcessLog> ProcessLog::create(const std::filesystem::path& folder) {
    std::filesystem::path path = folder / kLogFileName;
    // Never through a symbolic link: another user could point it at a file
    // of ours, which the log would overwrite. O_NONBLOCK keeps a FIFO in its
    // place from holding the run; only a regular file is written.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) {
            return fail(Errc::Unwritable,
                        "Tessaro will not write the processing log " + path.string() +
                            ": it is a symbolic link. Remove the link and process again.");
        }
        if (error == ENXIO) {  // a FIFO that nobody reads
            return fail(Errc::Unwritable, "Tessaro will not write the processing log " +
                                              path.string() + ": it is not a regular file.");
        }
        return logError(path, "create", error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(Errc::Unwritable, "Tessaro will not write the processing log " + path.string() +
                                          ": it is not a regular file.");
    }
    // A second name of the file (a hard link made by another user in a folder
    // they can write) would make the log overwrite that other file.
    if (st.st_nlink > 1) {
        ::close(fd);
        return fail(Errc::Unwritable, "Tessaro will not write the processing log " + path.string() +
                                          ": it has " + std::to_string(st.st_nlink) +
                                          " links (another name points at the same file). Remove " +
                                          path.string() + " and process again.");
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return logError(path, "create", error);
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return logError(path, "create", error);
    }
    ProcessLog log(std::move(path), file);
    if (Result<void> written = log.writeLine(kLogStarted); !written) {
        return written.error();
    }
    return log;
}

Result<void> ProcessLog::writeLine(std::string_view line) {
    // Routing values come from page text: a control character (ESC, a C1
    // control, a line break) is written as "?", as on the terminal, and a
    // bidi control as <U+XXXX>, so the log keeps one entry a line, reads in
    // stored order and a viewer obeys no escape sequence.
    std::string bytes = terminalSafe(line, false);
    bytes += "\r\n";
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file.get()) != bytes.size() ||
        std::fflush(m_file.get()) != 0) {
        return logError(m_path, "write", errno != 0 ? errno : EIO);
    }
    return {};
}

}  // namespace tessaro::burst
