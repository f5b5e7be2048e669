#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/Result.h"

namespace tessaro::settings {

inline constexpr const char* kSubjectPlaceholder = "Please Enter a Subject";

struct Template {
    std::string subject;  // the placeholder when the file has no subject line
    std::string body;     // every body line followed by CR LF
};

// The templates folder of a working folder ("Templates", found without regard
// to case).
std::filesystem::path templatesFolder(const std::filesystem::path& workingFolder);

// Reads a template file. Lines end at CR LF, CR alone or LF alone. A file that
// cannot be opened or read is an error naming it.
Result<Template> LoadTemplate(const std::filesystem::path& file);

// What the window shows after the template step of its load routine.
struct TemplateInit {
    bool found = false;                  // folder and Default.txt both exist
    std::vector<std::string> fileNames;  // the folder's files, hidden ones left out, sorted
    Result<Template> loaded = Error{};   // Default.txt, when found
};
TemplateInit InitTemplates(const std::filesystem::path& workingFolder);

}  // namespace tessaro::settings
