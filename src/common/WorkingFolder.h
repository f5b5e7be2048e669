#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaro {

// The working folder: the --home option when given, else $TESSARO_HOME, else
// ~/tessaro. Resolved once at start and passed down; nothing reads it globally.
std::filesystem::path resolveWorkingFolder(const std::optional<std::filesystem::path>& homeOption);

// Looks up a fixed name inside a folder the way Windows would: an exact match
// first, else the one entry whose name matches without regard to case. When
// there is none (or several case-insensitive matches), the exact path is
// returned, so callers that create the file create it under its own name.
std::filesystem::path findEntry(const std::filesystem::path& folder, std::string_view name);

// The entry names of one folder, read once, for many lookups by the same rule
// as findEntry: a run that saves hundreds of files looks each name up without
// reading the whole folder again.
class FolderIndex {
  public:
    explicit FolderIndex(std::filesystem::path folder);

    std::filesystem::path find(std::string_view name) const;
    // Records an entry this process has just made in the folder.
    void add(const std::filesystem::path& entry);

  private:
    std::filesystem::path m_folder;
    std::unordered_map<std::string, std::vector<std::string>> m_namesByLowerCase;
};

// Fixed names inside the working folder.
inline constexpr std::string_view kSettingsFileName = "tso.ini";
inline constexpr std::string_view kCoverFileName = "header.pdf";
inline constexpr std::string_view kTemplatesFolderName = "Templates";
inline constexpr std::string_view kDefaultTemplateName = "Default.txt";
inline constexpr std::string_view kLogFileName = "xrouteerrlog.txt";

}  // namespace tessaro
