#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tessaro::cli {

// The watch's lines on the error stream, each led by "tessaro-cli: ". Under
// systemd, whose journal reads a "<N>" at the start of a line as its
// priority, each line also carries one: 3 for errors, 4 for warnings, 6 for
// the rest.
class WatchLog {
  public:
    static constexpr int kError = 3;
    static constexpr int kWarning = 4;
    static constexpr int kInfo = 6;

    WatchLog(std::ostream& err, bool priorities) : m_err(err), m_priorities(priorities) {}

    // Whether the error stream is the journal: $JOURNAL_STREAM names its
    // device and inode, as systemd sets it for a service.
    static bool toJournal();

    void error(const std::string& text) { line(kError, "tessaro-cli: " + text); }
    void warning(const std::string& text) { line(kWarning, "tessaro-cli: " + text); }
    void info(const std::string& text) { line(kInfo, "tessaro-cli: " + text); }
    // Each line of the text as it stands (a run's own output), at one
    // priority; empty lines are left out.
    void lines(int priority, std::string_view text);

  private:
    void line(int priority, std::string_view text);

    std::ostream& m_err;
    bool m_priorities;
};

}  // namespace tessaro::cli
