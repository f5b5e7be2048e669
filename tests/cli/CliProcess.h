#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::testing {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the real tessaro-cli in the folder cwd, with TESSARO_HOME removed from
// the environment so only --home names the working folder (and
// JOURNAL_STREAM, so its error stream is never taken for the journal). A process ended
// by a signal has the status 128 + the signal.
// With `input`, that is its standard input instead of /dev/null.
CliResult runTessaroCli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::string* input = nullptr);

// The real tessaro-cli running in the background, as runTessaroCli starts it,
// its error stream kept in a file to read while it runs. Killed when the
// object goes while it still runs.
class BackgroundCli {
  public:
    // With `journal`, its environment says (JOURNAL_STREAM) that its error
    // stream is the journal, as systemd says it to a service.
    BackgroundCli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  bool journal = false);
    ~BackgroundCli();
    BackgroundCli(const BackgroundCli&) = delete;
    BackgroundCli& operator=(const BackgroundCli&) = delete;

    // What it wrote to its error stream so far.
    std::string err() const;
    // Waits until its error stream holds the text `count` times; false when
    // the program ended or two minutes went by first.
    bool waitFor(const std::string& text, size_t count = 1);
    // Sends the signal and waits for the end; the exit status, or 128 + the
    // signal that ended it.
    int stop(int signal);

  private:
    std::filesystem::path m_capture;
    int m_pid = -1;
    int m_status = -1;
};

}  // namespace tessaro::testing
