/*
 * Splits a run's output into lines and writes each to the error stream, with a priority prefix
 * when the log was made for the journal.
 */
#include "cli/WatchLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/Text.h"

namespace tessaro::cli {

bool WatchLog::toJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    // Both numbers are written in decimal as "device:inode", so device 8 and inode 1234 give
    // "8:1234". A variable inherited by a process whose error stream was redirected no longer
    // matches.
    const std::string expected = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                                 std::to_string(static_cast<unsigned long long>(st.st_ino));
    return expected == stream;
}

void WatchLog::lines(int priority, std::string_view text) {
    size_t start = 0;
    // With "a\n\nb", start goes 0, 2, 3, 5: "a" and "b" are written, and the empty piece at 2 is
    // skipped.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            line(priority, text.substr(start, end - start));
        }
        start = end + 1;
    }
}

void WatchLog::line(int priority, std::string_view text) {
    if (m_priorities) {
        m_err << '<' << priority << '>';
    }
    m_err << terminalSafe(text, false) << '\n';
    m_err.flush();
}

}  // namespace tessaro::cli
