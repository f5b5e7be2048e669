/*
 * Chooses the working folder and finds files whose names may differ in letter case. findEntry asks
 * the file system each time and lists the folder only when the exact name is absent; FolderIndex
 * lists it once and then answers from memory. An index learns of later entries only through add.
 */
#include "common/WorkingFolder.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/Text.h"

namespace tessaro {

std::filesystem::path resolveWorkingFolder(const std::optional<std::filesystem::path>& homeOption) {
    if (homeOption && !homeOption->empty()) {
        return *homeOption;
    }
    if (const char* env = std::getenv("TESSARO_HOME"); env != nullptr && *env != '\0') {
        return std::filesystem::path(env);
    }
#if defined(_WIN32)
    return std::filesystem::path("C:\\tessaro");
#else
    const char* home = std::getenv("HOME");
    // Without a usable HOME the folder is relative to the current directory.
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / "tessaro";
#endif
}

std::filesystem::path findEntry(const std::filesystem::path& folder, std::string_view name) {
    std::filesystem::path exact = folder / std::filesystem::path(std::string(name));
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as an exact match.
    if (std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) {
        return exact;
    }
    std::filesystem::path found;
    int matches = 0;
    // With ec a folder that cannot be opened yields no entries instead of throwing, and the exact
    // path is returned.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (equalsIgnoreCase(entry.path().filename().string(), name)) {
            found = entry.path();
            ++matches;
        }
    }
    return matches == 1 ? found : exact;
}

FolderIndex::FolderIndex(std::filesystem::path folder) : m_folder(std::move(folder)) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec)) {
        add(entry.path());
    }
}

std::filesystem::path FolderIndex::find(std::string_view name) const {
    std::filesystem::path exact = m_folder / std::filesystem::path(std::string(name));
    auto found = m_namesByLowerCase.find(toLowerAscii(name));
    if (found == m_namesByLowerCase.end()) {
        return exact;
    }
    const std::vector<std::string>& names = found->second;
    for (const std::string& candidate : names) {
        if (candidate == name) {
            return exact;
        }
    }
    // With "A.txt" and "a.TXT" both present, "a.txt" is ambiguous and gets the exact path.
    return names.size() == 1 ? m_folder / names.front() : exact;
}

void FolderIndex::add(const std::filesystem::path& entry) {
    const std::string name = entry.filename().string();
    std::vector<std::string>& names = m_namesByLowerCase[toLowerAscii(name)];
    // A name stored twice would make the size 2, and find would then treat a single entry as
    // ambiguous.
    for (const std::string& known : names) {
        if (known == name) {
            return;
        }
    }
    names.push_back(name);
}

}  // namespace tessaro
