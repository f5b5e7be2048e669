/*
 * Decides whether other users could tamper with what a run reads or starts, and words the refusal.
 * checkWorkingFolderTrust gathers the paths, passes them to untrusted, then walks up the parent
 * folders, and last looks at the mail program through untrustedProgram. The first problem found
 * ends the check and becomes the error. Nothing is changed on disk: the command that mends the
 * problem is only put in the message.
 */
#include "settings/Trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/WorkingFolder.h"
#include "settings/Templates.h"

namespace tessaro::settings {
namespace {

constexpr const char* kRecipientTableName = "recipients.csv";

// Falls back to the number when the user database has no name for the uid, so a message can still
// be built.
std::string userName(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    return std::to_string(uid);
}

std::string ownerText(uid_t uid) {
    return "user " + userName(uid) + " (uid " + std::to_string(uid) + ")";
}

std::string modeText(mode_t mode) {
    char text[8];
    // The mask drops the file type bits, so 0100664 prints as 0664. Four octal digits and the end
    // mark fit the buffer.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The path as a shell word, for a command the user can paste.
std::string shellWord(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "/._-+@%,:") == std::string::npos) {
        return text;
    }
    // Inside single quotes a shell takes everything literally except the quote itself, so a quote
    // closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// A group only this user is in: named as the user, holding no other member,
// the user's own primary group. Its write bit harms no one.
bool isPrivateGroup(gid_t gid, uid_t uid) {
    const passwd* user = ::getpwuid(uid);
    if (user == nullptr || user->pw_gid != gid || user->pw_name == nullptr) {
        return false;
    }
    const std::string name = user->pw_name;
    const group* entry = ::getgrgid(gid);
    if (entry == nullptr || entry->gr_name == nullptr || name != entry->gr_name) {
        return false;
    }
    // An empty member list passes, and so does one that names just this user.
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (name != *member) {
            return false;
        }
    }
    return true;
}

// st must be the stat result the caller judged, so that the owner and mode in the message are
// those that led to the refusal.
Error refusal(const std::string& what, const std::filesystem::path& path, const struct stat& st,
              const std::string& why, const std::string& fix) {
    return fail(Errc::Invalid, "Tessaro will not use " + what + " " + path.string() +
                                   ": it belongs to " + ownerText(st.st_uid) + " and has mode " +
                                   modeText(st.st_mode) + ", so " + why + ". Fix it with: " + fix);
}

// Why one file or folder of the working folder cannot be trusted; nothing when
// it can or when it is not there. A folder above the working folder may be
// shared when its sticky bit keeps others from renaming what is not theirs
// (as /tmp).
std::optional<Error> untrusted(const std::string& what, const std::filesystem::path& path,
                               bool stickyShares = false) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    const uid_t me = ::geteuid();
    // Root is accepted as owner because it can change any of these files anyway.
    const bool ownerOk = st.st_uid == me || st.st_uid == 0;
    // The sticky bit counts only when the caller asks for it. With mode 1777, /tmp passes as a
    // parent folder but is refused as the working folder itself. The owner rule holds in both
    // cases.
    const bool shared = stickyShares && (st.st_mode & S_ISVTX) != 0;
    const bool groupWrites =
        (st.st_mode & S_IWGRP) != 0 && !isPrivateGroup(st.st_gid, me) && !shared;
    const bool othersWrite = (st.st_mode & S_IWOTH) != 0 && !shared;
    if (ownerOk && !groupWrites && !othersWrite) {
        return std::nullopt;
    }
    // Both faults can apply at once: a file of another user with mode 0666 gets the chown, then &&
    // and the chmod. The reason below names the owner first in that case.
    std::string fix;
    if (!ownerOk) {
        fix = "chown " + userName(me) + " " + shellWord(path);
    }
    if (groupWrites || othersWrite) {
        fix += (fix.empty() ? "" : " && ") + std::string("chmod go-w ") + shellWord(path);
    }
    const std::string why = !ownerOk       ? "another user decides what a run reads there"
                            : stickyShares ? "other users can put another folder in its place"
                                           : "other users can change what a run reads there";
    return refusal(what, path, st, why, fix);
}

std::optional<Error> untrustedProgram(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
        return refusal("the mail program", program, st,
                       "any user can change the program a run starts as you",
                       "chmod o-w " + shellWord(program));
    }
    // A program given as a bare name has an empty parent path, and the folder step is skipped. The
    // second stat reuses st, so the message shows the folder's owner and mode.
    const std::filesystem::path folder = program.parent_path();
    if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0 &&
        (st.st_mode & S_ISVTX) == 0) {
        return refusal("the folder of the mail program", folder, st,
                       "any user can put another program in its place",
                       "chmod o-w " + shellWord(folder));
    }
    return std::nullopt;
}

}  // namespace

Result<void> checkWorkingFolderTrust(const std::filesystem::path& workingFolder,
                                     const std::filesystem::path& sendmailProgram) {
    std::vector<std::pair<std::string, std::filesystem::path>> checked = {
        {"the working folder", workingFolder},
        {"the settings file", findEntry(workingFolder, kSettingsFileName)},
        {"the cover document", findEntry(workingFolder, kCoverFileName)},
        {"the recipient table", findEntry(workingFolder, kRecipientTableName)},
    };
    const std::filesystem::path templates = templatesFolder(workingFolder);
    checked.emplace_back("the templates folder", templates);
    std::error_code ec;
    // With the error code passed, a templates folder that cannot be opened gives an end iterator,
    // and the loop adds nothing instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(templates, ec)) {
        checked.emplace_back("the template", entry.path());
    }
    for (const auto& [what, path] : checked) {
        if (std::optional<Error> problem = untrusted(what, path)) {
            return *problem;
        }
    }
    // Whoever can rename the working folder, or one above it, can put a
    // folder of theirs in its place.
    std::filesystem::path real = std::filesystem::canonical(workingFolder, ec);
    // Resolving links first makes the walk follow the folders that really hold the working folder.
    // The fallback still makes the path absolute, since a relative one such as "." has no parent
    // to walk to.
    if (ec) {
        real = std::filesystem::absolute(workingFolder, ec);
    }
    for (std::filesystem::path above = real.parent_path(); !above.empty();
         above = above.parent_path()) {
        if (std::optional<Error> problem = untrusted("the folder", above, true)) {
            return *problem;
        }
        // The parent of "/" is "/" again, so without this break the loop would not end. For
        // /home/ann/work it checks /home/ann, /home and then "/".
        if (above == above.root_path()) {
            break;
        }
    }
    if (!sendmailProgram.empty()) {
        if (std::optional<Error> problem = untrustedProgram(sendmailProgram)) {
            return *problem;
        }
    }
    return {};
}

}  // namespace tessaro::settings
