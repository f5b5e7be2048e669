/*
 * Finds the message templates of a working folder and turns a template file into a subject, a text
 * body and an optional HTML part. InitTemplates is the way in at the start: it checks that the
 * folder and the default template exist, lists the files to choose from and loads the default
 * through LoadTemplate. LoadTemplate also stands alone for any other file; it limits the size,
 * decodes the text, sorts the lines into subject and body, then looks for an HTML file of the same
 * stem. Listing and loading share that pairing rule, so an HTML part is not offered as a template
 * of its own.
 */
#include "settings/Templates.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "common/FileIo.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "settings/TextDecode.h"

namespace tessaro::settings {

namespace {

constexpr std::string_view kSubjectPrefix = "SUBJECT:";

// File list order: names compared without regard to case, exact order as the
// tie-break so the order is total.
bool listOrder(const std::string& a, const std::string& b) {
    // "b.txt" comes before "C.txt". "A.txt" and "a.txt" are equal in lower case, so the exact
    // comparison decides and puts "A.txt" first.
    const std::string lowerA = toLowerAscii(a);
    const std::string lowerB = toLowerAscii(b);
    return lowerA != lowerB ? lowerA < lowerB : a < b;
}

constexpr std::string_view kTextExtension = ".txt";
constexpr std::string_view kHtmlExtension = ".html";

// The size test must come first: with a text shorter than the ending, the unsigned subtraction
// would wrap around and substr would throw.
bool endsWithIgnoreCase(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           equalsIgnoreCase(text.substr(text.size() - end.size()), end);
}

// The stem of a name with that extension (any letter case), in lower case.
std::string lowerStem(std::string_view name, std::string_view extension) {
    // Cuts by length alone, so the caller must first know that the name has the extension:
    // "Invoice.TXT" gives "invoice".
    return toLowerAscii(std::string(name.substr(0, name.size() - extension.size())));
}

std::vector<std::string> listTemplateFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        std::error_code typeError;
        // Hidden files, folders and entries whose type cannot be determined are left out.
        if (name.empty() || name.front() == '.' || !entry.is_regular_file(typeError)) {
            continue;
        }
        names.push_back(std::move(name));
    }
    // An HTML part goes with its text template.
    std::vector<std::string> textStems;
    // The stems are gathered in a pass of their own, because a folder is read in no set order and
    // an HTML file may turn up before its text file.
    for (const std::string& name : names) {
        if (endsWithIgnoreCase(name, kTextExtension)) {
            textStems.push_back(lowerStem(name, kTextExtension));
        }
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& name) {
                                   // With "invoice.txt" in the folder, "Invoice.html" leaves the
                                   // list; an HTML file without a text partner stays in it.
                                   return endsWithIgnoreCase(name, kHtmlExtension) &&
                                          std::find(textStems.begin(), textStems.end(),
                                                    lowerStem(name, kHtmlExtension)) !=
                                              textStems.end();
                               }),
                names.end());
    std::sort(names.begin(), names.end(), listOrder);
    return names;
}

Error tooLarge(const std::filesystem::path& file, std::uintmax_t size) {
    return fail(Errc::Invalid, "The template " + file.string() + " is too large (" +
                                   std::to_string(size) + " bytes; a template holds at most " +
                                   std::to_string(kMaxTemplateBytes) + " bytes).");
}

// The HTML part beside a .txt template, when there is one.
Result<void> loadHtmlPart(const std::filesystem::path& file, Template& loaded) {
    // Having no HTML part is a success that leaves loaded as it was; only a part that exists and
    // cannot be used is an error.
    const std::string name = file.filename().string();
    if (!endsWithIgnoreCase(name, kTextExtension)) {
        return {};
    }
    // "letter.txt" looks for "letter.html" in the same folder.
    const std::string htmlName =
        name.substr(0, name.size() - kTextExtension.size()) + std::string(kHtmlExtension);
    const std::filesystem::path htmlFile = findEntry(file.parent_path(), htmlName);
    std::error_code ec;
    if (!std::filesystem::exists(htmlFile, ec)) {
        return {};
    }
    Result<std::string> bytes = readWholeFile(htmlFile, "HTML template");
    if (!bytes) {
        return bytes.error();
    }
    if (bytes->size() > kMaxTemplateBytes) {
        return tooLarge(htmlFile, bytes->size());
    }
    std::string_view text(*bytes);
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        text.remove_prefix(kUtf8Bom.size());
    }
    // Stricter than the text template, which may also be UTF-16: the HTML is taken over without
    // any decoding.
    if (!isValidUtf8(text)) {
        return fail(Errc::Unreadable,
                    "The HTML template " + htmlFile.string() + " is not UTF-8 text.");
    }
    // text only points into bytes, which ends with this function, so the HTML is copied. Both
    // fields are set after the last check, so a failure leaves neither behind.
    loaded.html = std::string(text);
    loaded.htmlFile = htmlFile;
    return {};
}

}  // namespace

std::filesystem::path templatesFolder(const std::filesystem::path& workingFolder) {
    return findEntry(workingFolder, kTemplatesFolderName);
}

Result<Template> LoadTemplate(const std::filesystem::path& file) {
    // Every message carries the template's text: a huge file would make every
    // message huge and hold it in memory many times over.
    std::error_code sizeError;
    // Checked before reading, so that a huge file is not brought into memory. If the size cannot
    // be had, the read below reports the cause.
    if (const std::uintmax_t size = std::filesystem::file_size(file, sizeError);
        !sizeError && size > kMaxTemplateBytes) {
        return tooLarge(file, size);
    }
    Result<std::string> bytes = readWholeFile(file, "template");
    if (!bytes && bytes.error().code == Errc::NotFound) {
        return fail(Errc::NotFound,
                    "Could not read the template " + file.string() + ": the file does not exist.");
    }
    if (!bytes) {
        return bytes.error();
    }
    // Checked again on what was really read, as the file may have grown since or its size may have
    // been unknown. The limit counts the bytes in the file, before decoding.
    if (bytes->size() > kMaxTemplateBytes) {
        return tooLarge(file, bytes->size());
    }
    // Read as the settings file is: UTF-16 with its byte-order mark becomes
    // UTF-8; a NUL byte elsewhere means it is no text.
    Result<std::string> decoded = fileTextAsUtf8(*bytes);
    if (!decoded) {
        return Error{decoded.error().code, "The template " + file.string() +
                                               " cannot be read: " + decoded.error().message + "."};
    }
    std::string_view text(*decoded);
    // A byte-order mark left in place would stand before a SUBJECT: on the first line and keep it
    // from being recognised.
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        text.remove_prefix(kUtf8Bom.size());
    }
    // The placeholder remains the subject when no line sets one.
    Template loaded{kSubjectPlaceholder, "", "", {}};
    for (std::string_view raw : splitLines(text)) {
        std::string line = decodeLine(raw);
        if (line.size() >= kSubjectPrefix.size() &&
            equalsIgnoreCase(std::string_view(line).substr(0, kSubjectPrefix.size()),
                             kSubjectPrefix)) {
            // The prefix counts on any line, not just the first, and such a line stays out of the
            // body. With several of them the last one wins. The text after the colon is kept as it
            // is, a leading blank included.
            loaded.subject = line.substr(kSubjectPrefix.size());
        } else {
            // Body lines get CRLF, the line ending of mail, the last one too.
            loaded.body += line;
            loaded.body += "\r\n";
        }
    }
    // A bad HTML part fails the whole template, so a message does not go out with its HTML
    // silently missing.
    if (Result<void> html = loadHtmlPart(file, loaded); !html) {
        return html.error();
    }
    return loaded;
}

TemplateInit InitTemplates(const std::filesystem::path& workingFolder) {
    TemplateInit init;
    const std::filesystem::path folder = templatesFolder(workingFolder);
    std::error_code ec;
    // missing is set only when the folder or the default template is absent, and tells the caller
    // which path that is.
    if (!std::filesystem::is_directory(folder, ec)) {
        init.missing = folder;
        init.loaded = fail("The templates folder " + folder.string() + " does not exist.");
        return init;
    }
    const std::filesystem::path defaultFile = findEntry(folder, kDefaultTemplateName);
    // Any entry of that name counts: a file of any attributes, or a folder.
    if (!std::filesystem::exists(std::filesystem::symlink_status(defaultFile, ec))) {
        init.missing = defaultFile;
        init.loaded = fail("The default template " + defaultFile.string() + " does not exist.");
        return init;
    }
    // Set before loading, so found can be true while loaded holds an error: the entry exists but
    // cannot be used, as with a folder of that name or a link that leads nowhere. The file list is
    // filled in that case too.
    init.found = true;
    init.fileNames = listTemplateFiles(folder);
    init.loaded = LoadTemplate(defaultFile);
    return init;
}

}  // namespace tessaro::settings
