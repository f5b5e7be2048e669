#include "burst/ProcessLog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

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
    return fail("Tessaro cannot " + std::string(action) + " the processing log " + path.string() +
                ": " + std::strerror(error) + ".");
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
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return logError(path, "create", errno != 0 ? errno : EIO);
    }
    ProcessLog log(std::move(path), file);
    if (Result<void> written = log.writeLine(kLogStarted); !written) {
        return written.error();
    }
    return log;
}

Result<void> ProcessLog::writeLine(std::string_view line) {
    std::string bytes(line);
    bytes += "\r\n";
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file.get()) != bytes.size() ||
        std::fflush(m_file.get()) != 0) {
        return logError(m_path, "write", errno != 0 ? errno : EIO);
    }
    return {};
}

}  // namespace tessaro::burst
