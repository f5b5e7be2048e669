/*
 * Sets up a new working folder: two private folders, three starter files and a printed list of
 * next steps. initCommand settles the path, refuses if something is in the way, makes the folders,
 * writes the files and only then prints the hints. The checks come before the first change, so a
 * refusal there leaves the disk untouched. One list of SampleFile drives both the writing and the
 * closing text. A failure after the checks ends the command at once and leaves in place what was
 * already made.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "cli/Commands.h"
#include "cli/SampleFiles.h"
#include "cli/ShellQuote.h"
#include "common/FileIo.h"
#include "common/WorkingFolder.h"
#include "settings/Settings.h"
#include "settings/Templates.h"

namespace tessaro::cli {
namespace {

namespace fs = std::filesystem;

// Octal: 0700 gives the owner read, write and search and others nothing; 0600 is the same without
// search. The messages below spell out 0700 themselves, so a change here must be made there too.
constexpr unsigned kPrivateFolderMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;

// One file init writes: where, what, and what it is for the closing list.
struct SampleFile {
    fs::path path;
    std::string bytes;
    // Passed to writeFileAtomically with the file, whereas purpose is printed for the user. Both
    // point at string literals, so nothing has to free them.
    const char* what;
    const char* purpose;
};

// A folder made (or, when it was there, closed) to everyone but the user.
Result<void> makePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    // Makes missing parents too, and an existing folder is no error.
    fs::create_directories(folder, ec);
    if (ec) {
        return fail("Cannot make the folder " + folder.string() + ": " + ec.message() + ".");
    }
    // The mode is set explicitly because a new folder's mode depends on the umask and an existing
    // one keeps its own. Only the last folder of the path is changed, not parents made on the way.
    if (::chmod(folder.c_str(), kPrivateFolderMode) != 0) {
        return fail("Cannot make the folder " + folder.string() +
                    " private (mode 0700): " + std::strerror(errno) + ".");
    }
    return {};
}

// The pieces of a working folder that are there already, by their paths.
std::vector<fs::path> existingPieces(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const fs::path& piece :
         {findEntry(folder, kSettingsFileName), findEntry(folder, kCoverFileName),
          findEntry(settings::templatesFolder(folder), kDefaultTemplateName)}) {
        // symlink_status looks at the link itself, so even a link whose target is missing counts
        // as a piece already there.
        if (fs::exists(fs::symlink_status(piece, ec))) {
            found.push_back(piece);
        }
    }
    return found;
}

// "--home DIR " when the folder is not the one the commands find by
// themselves, so the hints can be typed as they stand.
std::string homeOptionFor(const fs::path& folder) {
    std::error_code ec;
    const fs::path usual = resolveWorkingFolder(std::nullopt);
    // Compares the folders on disk rather than their spelling, so a path through a link still
    // matches. If the comparison fails, the result is false and the hint carries --home, which
    // names the folder outright.
    if (fs::equivalent(folder, usual, ec)) {
        return "";
    }
    return "--home " + shellQuoted(folder.string()) + " ";
}

void sayWhatIsNext(const fs::path& folder, const std::vector<SampleFile>& files,
                   std::ostream& out) {
    out << "Made the working folder " << folder.string() << " (yours alone: mode 0700):\n";
    for (const SampleFile& file : files) {
        out << "  " << file.path.string() << "\n      " << file.purpose << '\n';
    }
    // Either empty or ending in a space, so it fits between the program name and the command
    // without further spacing.
    const std::string home = homeOptionFor(folder);
    out << "Next:\n"
        << "  1. Put your own cover (a PDF) in " << (folder / kCoverFileName).string()
        << " and write your message in "
        << (settings::templatesFolder(folder) / kDefaultTemplateName).string() << ".\n"
        << "  2. Set up the mail, for an SMTP server with\n"
        << "       tessaro-cli " << home
        << "setup --client SMTP --server mail.example.org:587 --user NAME \\\n"
        << "         --from you@example.org --password-stdin\n"
        << "     or for the system's sendmail program with\n"
        << "       tessaro-cli " << home << "setup --client OL --sendmail /usr/sbin/sendmail\n"
        << "  3. Try it: tessaro-cli " << home << "check\n"
        << "  4. See what a document would send: tessaro-cli " << home << "preview FILE.pdf\n";
}

}  // namespace

int initCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    // Absolute, so the paths and commands it prints hold from any folder.
    fs::path folder = options.folder ? *options.folder : resolveWorkingFolder(options.home);
    // Normalizing works on the text alone: "/home/u/a/../b" becomes "/home/u/b". If no absolute
    // path can be formed, the folder stays as given.
    if (fs::path absolute = fs::absolute(folder, ec); !ec) {
        folder = absolute.lexically_normal();
    }
    // A path that does not exist yet passes, as does an existing folder; only something else under
    // that name is refused.
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
        err << "tessaro-cli: " << folder.string()
            << " is there and is not a folder; nothing was made\n";
        return kExitEndedEarly;
    }
    // One piece found is enough to refuse, and all those found are listed, so the user can move
    // them away in one go.
    if (const std::vector<fs::path> found = existingPieces(folder); !found.empty()) {
        err << "tessaro-cli: " << folder.string()
            << " is set up already; nothing was changed. It holds:\n";
        for (const fs::path& piece : found) {
            err << "  " << piece.string() << '\n';
        }
        err << "tessaro-cli: to start afresh, move them away first, or give init a new "
               "folder\n";
        return kExitEndedEarly;
    }
    const fs::path templates = settings::templatesFolder(folder);
    // Each folder goes through makePrivateFolder separately, so that both end up with the private
    // mode.
    for (const fs::path& made : {folder, templates}) {
        if (Result<void> ready = makePrivateFolder(made); !ready) {
            err << "tessaro-cli: " << ready.error().message << '\n';
            return kExitEndedEarly;
        }
    }
    // This order is both the order of writing and that of the closing list. The settings file
    // comes last, so it is not written unless the cover and template were.
    const std::vector<SampleFile> files = {
        {folder / kCoverFileName, sampleCoverPdf(), "sample cover",
         "the sample cover every recipient's PDF starts from: replace it with your own"},
        {templates / kDefaultTemplateName, sampleDefaultTemplate(), "default template",
         "the subject (the SUBJECT: line) and body of the messages: edit them"},
        {folder / kSettingsFileName, sampleSettingsFile(), "settings file",
         "the settings, with comments; no mail channel is set yet"},
    };
    for (const SampleFile& file : files) {
        // Keep covers the time between the check for existing pieces and this write: a file that
        // appears meanwhile is not replaced.
        Result<WriteOutcome> written = writeFileAtomically(file.path, file.bytes, kPrivateFileMode,
                                                           ExistingFile::Keep, file.what);
        if (!written) {
            err << "tessaro-cli: " << written.error().message << '\n';
            return kExitEndedEarly;
        }
        // A kept file is a successful result, not an error, so it needs its own test before the
        // hints claim that everything was made.
        if (*written == WriteOutcome::AlreadyExists) {
            err << "tessaro-cli: " << file.path.string()
                << " appeared while init was working; it was left as it is\n";
            return kExitEndedEarly;
        }
    }
    sayWhatIsNext(folder, files, out);
    out.flush();
    return kExitOk;
}

}  // namespace tessaro::cli
