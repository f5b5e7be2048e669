/*
 * Builds the documents and folders that a reliability run works on, and afterwards judges what the
 * run left behind. writeStatements makes a PDF and records what a run over it should produce;
 * Workspace lays out the folders, remembers the exact bytes of its cover and settings, and builds
 * the command lines. audit then compares the folders and the log with both records and collects
 * every deviation as text instead of stopping at the first. The settings must be in place before
 * the child starts, because audit compares the file with the bytes remembered last.
 */
#include "Workspace.h"

#include <unistd.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <sstream>
#include <stdexcept>

#include "BigPdf.h"
#include "burst/FileStem.h"
#include "burst/FolderLock.h"
#include "burst/Ledger.h"
#include "burst/ProcessLog.h"
#include "burst/Run.h"
#include "common/WorkingFolder.h"
#include "support/PdfGen.h"

namespace tessaro::reliability {
namespace fs = std::filesystem;

namespace {

// Pages of the cover made for each workspace. audit expects an output to have the value's own
// pages plus this number less one.
constexpr int kCoverPages = 2;

std::string valueName(int recipient, const std::string& domain) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d", recipient);
    return std::string(name) + "@" + domain;
}

// A text shorter than the prefix does not match, and an empty prefix matches any text.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The lines a run may write: the fixed ones, a time line, one line per
// value of the document and the one of its untagged pages.
bool expectedLogLine(const std::string& line, const Statements& document) {
    if (line == burst::kLogStarted || line == burst::kLogListHeading ||
        startsWith(line, burst::kLogTimePrefix) || line == document.untaggedLine) {
        return true;
    }
    // A value line counts only if the rest of it is exactly one of the document's values, so a cut
    // or garbled address is caught.
    if (startsWith(line, burst::kLogValuePrefix)) {
        return document.pagesOfValue.count(line.substr(burst::kLogValuePrefix.size())) > 0;
    }
    return false;
}

// Judges the end of a log that has no line end yet, as a killed run may leave it: the fragment
// must be the beginning of some line the run could have been writing.
bool prefixOfExpectedLine(const std::string& fragment, const Statements& document) {
    std::vector<std::string> candidates{std::string(burst::kLogStarted),
                                        std::string(burst::kLogListHeading), document.untaggedLine};
    for (const std::string& value : document.values) {
        candidates.push_back(std::string(burst::kLogValuePrefix) + value);
    }
    // The time itself is not known here, so the fragment may be cut inside the prefix or carry any
    // text after it, as long as no carriage return is in it.
    if (startsWith(std::string(burst::kLogTimePrefix), fragment) ||
        startsWith(fragment, burst::kLogTimePrefix)) {
        return fragment.find('\r') == std::string::npos;
    }
    for (const std::string& candidate : candidates) {
        if (startsWith(candidate, fragment)) {
            return true;
        }
    }
    return false;
}

// Splits the log at CR LF and checks each complete line, then holds the unfinished rest to the
// weaker prefix rule. A bare LF ends no line, so it stays in the text and is compared with it.
void auditLog(const Workspace& space, const Statements& document, Audit& found) {
    std::error_code ec;
    if (!fs::exists(space.log(), ec)) {
        return;  // killed before the log was made
    }
    const std::string bytes = testing::readFile(space.log());
    size_t start = 0;
    while (true) {
        const size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = bytes.substr(start, end - start);
        if (!expectedLogLine(line, document)) {
            found.problems.push_back("log line not expected: \"" + line + "\"");
        }
        // Unexpected lines are counted too; the count is of complete lines, not of good ones.
        ++found.logLines;
        start = end + 2;
    }
    const std::string rest = bytes.substr(start);
    if (!rest.empty() && !prefixOfExpectedLine(rest, document)) {
        found.problems.push_back("log ends in a broken line: \"" + rest + "\"");
    }
}

}  // namespace

// Gives every recipient the same number of pages through the general version below.
Statements writeStatements(const fs::path& file, int recipients, int pagesEach,
                           const std::string& domain) {
    return writeStatements(
        file, recipients, [pagesEach](int) { return pagesEach; }, domain);
}

// Deals the pages in rounds, one per recipient and round, until all have theirs, then writes the
// PDF from that plan. The expected counts and the untagged line come from the same plan.
Statements writeStatements(const fs::path& file, int recipients,
                           const std::function<int(int)>& pagesOf, const std::string& domain) {
    Statements made;
    made.file = file;
    std::vector<int> left;
    for (int r = 0; r < recipients; ++r) {
        made.values.push_back(valueName(r, domain));
        // pagesOf is asked twice per recipient and must give the same answer both times, or the
        // recorded count would differ from the pages dealt.
        made.pagesOfValue[made.values.back()] = pagesOf(r);
        left.push_back(pagesOf(r));
    }
    std::vector<int> recipientOfPage;  // -1 for an untagged page
    // Ends after a round in which nobody had a page left. Counts that go below zero on the way do
    // no harm, since the test is for more than zero.
    for (bool any = true; any;) {
        any = false;
        for (int r = 0; r < recipients; ++r) {
            if (left[static_cast<size_t>(r)]-- > 0) {
                any = true;
                // Pages 10, 20 and so on become untagged, but only when a tagged page follows. Two
                // recipients with 5 pages each give 11 pages with page 10 untagged, while 9 tagged
                // pages give no untagged one.
                if (recipientOfPage.size() % 10 == 9) {
                    recipientOfPage.push_back(-1);
                }
                recipientOfPage.push_back(r);
            }
        }
    }
    made.pages = static_cast<int>(recipientOfPage.size());
    // The expected line is made by the burst code's own formatter from zero-based page numbers, so
    // the audit does not repeat its wording.
    burst::RunReport untagged;
    for (int page = 0; page < made.pages; ++page) {
        if (recipientOfPage[static_cast<size_t>(page)] < 0) {
            untagged.untaggedPages.push_back(page);
        }
    }
    made.untaggedLine = burst::untaggedPagesLine(untagged);
    writeRawPdf(file, made.pages, [&](int page) {
        const int r = recipientOfPage[static_cast<size_t>(page)];
        std::vector<std::string> lines{"Statement page " + std::to_string(page + 1)};
        // An untagged page gets the other two lines but no routing line.
        if (r >= 0) {
            lines.push_back("xroute: " + valueName(r, domain));
        }
        lines.push_back("Amount due 12.34 on account " + std::to_string(1000 + page));
        return textContent(lines);
    });
    return made;
}

// The folders must exist before the cover is written. Its bytes are read back once and kept, so
// that later rewrites and the audit use the same copy. The mail program is /bin/false, which does
// nothing but fail.
Workspace::Workspace() {
    fs::create_directories(home());
    fs::create_directories(outbox());
    fs::create_directories(runFolder());
    testing::writeCover(home() / std::string(kCoverFileName), kCoverPages);
    m_cover = testing::readFile(home() / std::string(kCoverFileName));
    m_settings =
        "[MailClient]\r\nMail=OL\r\nSendmail=/bin/false\r\n[SMTP]\r\nfrom=office@example.org\r\n";
    writeHomeFiles();
}

// Writes from the remembered bytes and not from what is on disk, so the result matches what audit
// compares with.
void Workspace::writeHomeFiles() const {
    testing::writeFile(home() / std::string(kCoverFileName), m_cover);
    testing::writeFile(home() / std::string(kSettingsFileName), m_settings);
}

// Replaces the remembered settings as well as the file. Call it before the run starts, or audit
// would compare with settings that the run did not see.
void Workspace::useSmtp(int port) {
    m_settings =
        "[MailClient]\r\nMail=SMTP\r\n[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(port) +
        "\r\nuser=clerk\r\npass=local-test\r\nfrom=office@example.org\r\n";
    writeHomeFiles();
}

// Names no outbox and does not touch the settings, so useSmtp must have been called for the run to
// find its server.
ChildCommand Workspace::smtpProcessSpec(const fs::path& document,
                                        const std::vector<std::string>& extra) const {
    ChildCommand command;
    command.argv = {cliPath(),   "--home",          home().string(),
                    "process",   document.string(), "--subject",
                    "Statement", "--body",          "Your statement is attached."};
    command.argv.insert(command.argv.end(), extra.begin(), extra.end());
    command.cwd = runFolder();
    return command;
}

std::map<std::string, int> receivedBySpool(const fs::path& spool) {
    std::map<std::string, int> received;
    // With the error code, a spool folder that cannot be opened gives an empty map instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') {
            continue;
        }
        std::istringstream head(testing::readFile(entry.path()));
        // Stops at the first empty line, so a similar line further down in the message is not
        // counted.
        for (std::string line; std::getline(head, line) && !line.empty();) {
            if (line.rfind("RCPT TO:<", 0) == 0 && line.back() == '>') {
                ++received[line.substr(9, line.size() - 10)];
            }
        }
    }
    return received;
}

fs::path Workspace::log() const {
    return runFolder() / std::string(kLogFileName);
}

// Uses the same stem function as audit, so both look for a value under the same file name.
fs::path Workspace::outputOf(const std::string& value) const {
    return home() / (burst::fileStemOf(value) + ".pdf");
}

fs::path Workspace::messageOf(const std::string& value) const {
    return outbox() / (burst::fileStemOf(value) + ".eml");
}

std::vector<std::string> Workspace::processArgs(const fs::path& document) const {
    return {cliPath(),   "--home",          home().string(),
            "process",   document.string(), "--subject",
            "Statement", "--body",          "Your statement is attached.",
            "--outbox",  outbox().string()};
}

ChildCommand Workspace::processSpec(const fs::path& document) const {
    ChildCommand command;
    command.argv = processArgs(document);
    // log() looks for the log in this folder, so the child has to start there.
    command.cwd = runFolder();
    return command;
}

// Changes the owner of the four folders but not of the files already in them. It needs the right
// to give files away and throws at the first folder that fails.
void Workspace::giveTo(uid_t uid, gid_t gid) const {
    for (const fs::path& folder : {root(), home(), outbox(), runFolder()}) {
        if (::chown(folder.c_str(), uid, gid) != 0) {
            throw std::runtime_error("cannot give " + folder.string() + " away");
        }
    }
    // Others may pass through the root folder to a known path but may not list it.
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

int pageCount(const fs::path& file) {
    try {
        QPDF pdf;
        // Set before the file is read, because warnings arise during reading.
        pdf.setSuppressWarnings(true);
        pdf.processFile(file.c_str());
        return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
    } catch (const std::exception&) {
        // No expected count is negative, so audit reports a file that does not open as having the
        // wrong number of pages.
        return -1;
    }
}

// Looks at the working folder first, then the outbox, then the log. The order matters for the
// first two, since a message is judged by the PDFs found whole. A value with neither PDF nor
// message is no problem here; the sets in the result tell the caller how far the run got.
Audit audit(const Workspace& space, const Statements& document) {
    Audit found;
    // Leads from a file name back to its value. The values need distinct stems, or one would
    // replace the other here.
    std::map<std::string, std::string> valueOfStem;
    for (const std::string& value : document.values) {
        valueOfStem[burst::fileStemOf(value)] = value;
    }
    // A hidden name that does not end like an output or a message is a
    // temporary file that cannot be mistaken for either.
    auto temporary = [](const fs::path& path) {
        const std::string name = path.filename().string();
        // A hidden name such as ".x.pdf" is therefore not taken as temporary and ends up as an
        // unexpected file.
        return name.size() > 1 && name[0] == '.' && path.extension() != ".pdf" &&
               path.extension() != ".eml";
    };

    for (const auto& entry : fs::directory_iterator(space.home())) {
        const std::string name = entry.path().filename().string();
        const fs::path path = entry.path();
        if (name == kCoverFileName) {
            if (testing::readFile(path) != space.coverBytes()) {
                found.problems.push_back("the cover changed");
            }
        } else if (name == kSettingsFileName) {
            if (testing::readFile(path) != space.settingsBytes()) {
                found.problems.push_back("the settings file changed");
            }
        } else if (name == burst::kLockFileName || name == burst::kRunsFolder) {
            // The lock and the runs folder may be there or not, and what is inside the folder is
            // not looked at.
            continue;
        } else if (temporary(path)) {
            found.temporaryFiles.push_back(name);
        } else if (path.extension() == ".pdf" && valueOfStem.count(path.stem().string()) > 0) {
            const std::string& value = valueOfStem[path.stem().string()];
            // A value with 5 tagged pages must have 5 + 2 - 1 = 6 pages.
            const int expected = document.pagesOfValue.at(value) + kCoverPages - 1;
            const int pages = pageCount(path);
            if (pages != expected) {
                found.problems.push_back(name + " has " + std::to_string(pages) +
                                         " pages instead of " + std::to_string(expected));
            } else {
                found.completeValues.insert(value);
            }
        } else {
            found.problems.push_back("unexpected file in the working folder: " + name);
        }
    }
    // The loop above sees only files that exist, so a missing cover or settings file has to be
    // looked for by name.
    for (const std::string& fixed : {std::string(kCoverFileName), std::string(kSettingsFileName)}) {
        if (!fs::exists(space.home() / fixed)) {
            found.problems.push_back(fixed + " is gone");
        }
    }
    for (const auto& entry : fs::directory_iterator(space.outbox())) {
        const std::string name = entry.path().filename().string();
        if (temporary(entry.path())) {
            found.temporaryFiles.push_back("outbox/" + name);
            continue;
        }
        auto value = valueOfStem.find(entry.path().stem().string());
        if (entry.path().extension() != ".eml" || value == valueOfStem.end()) {
            found.problems.push_back("unexpected file in the outbox: " + name);
            continue;
        }
        // Recorded even if the checks below find fault with the message, so the set shows what was
        // mailed and not what was mailed well.
        found.mailedValues.insert(value->second);
        if (found.completeValues.count(value->second) == 0) {
            found.problems.push_back(name + " was mailed without its whole PDF");
        }
        const std::string message = testing::readFile(entry.path());
        // Searches the raw message for the file name alone; the attached content is not compared.
        if (message.find(value->first + ".pdf") == std::string::npos) {
            found.problems.push_back(name + " does not attach its PDF");
        }
    }
    auditLog(space, document, found);
    return found;
}

// Puts the totals on the first line and each problem on an indented line of its own, for use in a
// failure message.
std::string describe(const Audit& found) {
    std::ostringstream text;
    text << found.completeValues.size() << " whole PDFs, " << found.mailedValues.size()
         << " mailed, " << found.temporaryFiles.size() << " temporary files, " << found.logLines
         << " log lines";
    for (const std::string& problem : found.problems) {
        text << "\n  " << problem;
    }
    return text.str();
}

}  // namespace tessaro::reliability
