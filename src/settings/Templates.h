#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Result.h"

namespace tessaro::settings {

inline constexpr const char* kSubjectPlaceholder = "Please Enter a Subject";

// The largest template file read: 1 MB.
inline constexpr std::uintmax_t kMaxTemplateBytes = 1024 * 1024;

struct Template {
    std::string subject;  // the placeholder when the file has no subject line
    std::string body;     // every body line followed by CR LF
    // The HTML part: the file NAME.html beside NAME.txt (names matched
    // without regard to case), as UTF-8; empty when there is none.
    std::string html;
    std::filesystem::path htmlFile;
};

// The templates folder of a working folder ("Templates", found without regard
// to case).
std::filesystem::path templatesFolder(const std::filesystem::path& workingFolder);

// Reads a template file. Lines end at CR LF, CR alone or LF alone. A line whose
// first eight characters are "SUBJECT:" in any case sets the subject to the
// rest of the line (the last such line wins); every other line goes to the
// body followed by CR LF. Text is read as the settings file is: UTF-16 (LE or
// BE) with its byte-order mark, else UTF-8, a line that is not UTF-8 read as
// Windows-1252; a UTF-8 byte-order mark is skipped. A file that cannot be
// opened or read (missing, a folder, no permission), a file above
// kMaxTemplateBytes and one that is no text (a NUL byte without a UTF-16
// mark, broken UTF-16) is an error naming it and the cause. A .txt template's HTML part is read
// beside it; an HTML part that is there and cannot be read, or is not UTF-8, is an error naming it.
Result<Template> LoadTemplate(const std::filesystem::path& file);

// What the window shows after the template step of its load routine. found
// when the folder exists and holds an entry named Default.txt (any file or a
// folder, names matched as Windows would); then fileNames are the folder's
// regular files without the hidden (dot) ones, in case-insensitive order, and
// loaded is Default.txt read by LoadTemplate, an error when it cannot be read.
// A NAME.html beside a NAME.txt is that template's HTML part, not a template of
// its own: it is not listed.
struct TemplateInit {
    bool found = false;                  // folder and Default.txt both exist
    std::filesystem::path missing;       // when not found: the folder, or Default.txt in it
    std::vector<std::string> fileNames;  // the folder's files, hidden ones left out, sorted
    Result<Template> loaded = fail("");  // Default.txt, when found
};
TemplateInit InitTemplates(const std::filesystem::path& workingFolder);

// The box of a load that finds no default template, and its title; loaded's
// reason names the path it looked at.
inline constexpr const char* kMissingTemplatesText =
    "You are missing either a Templates directory or a Default.txt File.\r"
    "Please check your Tessaro Directory.\r"
    "Without these files, no templates can be selected.";
inline constexpr const char* kMissingTemplatesTitle = "Missing Directory/File Error";

}  // namespace tessaro::settings
