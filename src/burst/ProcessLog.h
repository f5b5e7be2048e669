#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace tessaro::burst {

inline constexpr std::string_view kLogStarted = "******Processing Started *****.";
inline constexpr std::string_view kLogTimePrefix = "Time :";
inline constexpr std::string_view kLogListHeading = "****List of Email being Processed*****";
inline constexpr std::string_view kLogValuePrefix = "*** Email Processed **** ----->";

// The date and time in the user's locale format (the environment's locale,
// "%x %X"), local time; the C locale's format when the environment names no
// usable locale.
std::string formatLocalTime(std::chrono::system_clock::time_point time);

// The processing log of one run: UTF-8 text, each line ending in CR LF and
// flushed at once, so the file is readable up to its last complete line
// whatever happens to the process.
class ProcessLog {
  public:
    // Creates the log file in the folder, replacing an existing one, and
    // writes its first line. A symbolic link or anything but a regular file
    // at that name is refused; an error names the file and the cause.
    static Result<ProcessLog> create(const std::filesystem::path& folder);

    // Writes one whole line, its control characters shown as "?"; an error
    // names the file and the cause.
    Result<void> writeLine(std::string_view line);
    const std::filesystem::path& path() const { return m_path; }

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    ProcessLog(std::filesystem::path path, std::FILE* file)
        : m_path(std::move(path)), m_file(file) {}

    std::filesystem::path m_path;
    std::unique_ptr<std::FILE, Closer> m_file;
};

}  // namespace tessaro::burst
