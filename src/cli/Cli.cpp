/*
 * Turns the command line into one command, runs it and maps what happened to an exit status.
 * runCli parses the arguments and answers help and version itself; runCommand checks the working
 * folder and sends ledger, mail and setup commands to their own functions, and the rest to
 * documentCommand, which opens the PDF and lists, previews or runs it. Results such as saved
 * paths, listings and CSV go to the output stream, while progress, warnings and summaries go to
 * the error stream. A TerminalObserver shares that error stream, so its progress is finished
 * before a command writes its closing lines there.
 */
#include "cli/Cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <system_error>

#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "burst/Preview.h"
#include "burst/Run.h"
#include "burst/Source.h"
#include "cli/Commands.h"
#include "cli/Options.h"
#include "common/FileIo.h"
#include "common/Result.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "settings/Settings.h"
#include "settings/Templates.h"

namespace tessaro::cli {
namespace {

// The body the window's design gives its body box.
constexpr const char* kDesignBody = "enter your e-mail message.\r\n";

// Subject and body as the window starts them: the default template over the
// placeholder and the design body; then --template,
// --subject, --body and --body-file replace them. An error stops the command
// before any run.
struct Texts {
    // Used for process and preview; a print run sets a fixed subject of its own.
    std::string subject;
    std::string body;
    std::string html;  // the template's HTML part, unless the body was given
};

// Fills texts in layers, each overwriting the one before: default template, named template, then
// the single options. The caller passes texts already holding the placeholder and the design body,
// which stay wherever no layer replaces them. On an error texts may be partly filled, so the
// caller has to stop.
Result<void> prepareTexts(const CliOptions& options, const std::filesystem::path& workingFolder,
                          TerminalObserver& observer, std::ostream& err, Texts& texts) {
    // True only when both a subject and a body were given, so that nothing of the default template
    // would be used. With --subject alone it is false, and a missing default template is still
    // reported, because the body would have come from it.
    bool textsGiven = options.subject.has_value() && (options.body || options.bodyFile);
    settings::TemplateInit init = settings::InitTemplates(workingFolder);
    if (init.found && init.loaded.ok()) {
        texts.subject = init.loaded->subject;
        texts.body = init.loaded->body;
        texts.html = init.loaded->html;
    } else if (init.found) {
        // A default template that is there but cannot be loaded is only reported: the command goes
        // on with the placeholder texts. A template asked for by name stops the command instead.
        observer.message(init.loaded.error().message, "");
    } else if (!textsGiven && !options.templateName) {
        // Only worth saying when the run would have used the default template.
        observer.message(settings::kMissingTemplatesText, settings::kMissingTemplatesTitle);
        err << "tessaro-cli: looked for " << init.missing.string() << '\n';
    }
    if (options.templateName) {
        std::filesystem::path file =
            findEntry(settings::templatesFolder(workingFolder), *options.templateName);
        Result<settings::Template> loaded = settings::LoadTemplate(file);
        if (!loaded) {
            return loaded.error();
        }
        // All three parts are replaced together, even by empty ones, so no HTML of the default
        // template can end up beside the text of the named one.
        texts.subject = loaded->subject;
        texts.body = loaded->body;
        texts.html = loaded->html;
    }
    if (options.subject) {
        texts.subject = *options.subject;
    }
    // A body given on the command line has no HTML part: the template's
    // would say something else.
    if (options.body) {
        texts.body = *options.body;
        texts.html.clear();
    }
    // Handled after --body, so if both are set the file's text is the one that stays.
    if (options.bodyFile) {
        Result<std::string> body = readWholeFile(*options.bodyFile, "body file");
        if (!body) {
            return body.error();
        }
        // The text is checked before it is taken over, so a file with a fault stops the command
        // and leaves the body as it was.
        if (std::optional<std::string> fault = textFault(*body)) {
            return fail(Errc::Invalid,
                        "The body file " + options.bodyFile->string() + " holds " + *fault + ".");
        }
        texts.body = *body;
        texts.html.clear();
    }
    return {};
}

// The outbox holds every recipient's message: a folder made for it is the
// user's alone.
Result<void> prepareOutbox(const std::filesystem::path& outbox) {
    return makePrivateFolders(outbox, "outbox");
}

// The exit status of a finished process or print run. A process run that
// made no file at all handled none of its values (the chosen address has no
// page, or the first routing value is empty), which is not success.
int exitStatusOf(const burst::RunReport& report, Command command) {
    // The order decides which status wins: a run that stopped early reports that even if some of
    // its values had failed before. Only a process run is held to having saved a file; a print run
    // that found no tagged page still counts as success.
    if (report.endedEarly()) {
        return kExitEndedEarly;
    }
    if (report.failedCount() > 0) {
        return kExitValuesFailed;
    }
    if (command == Command::Process && report.savedFiles().empty()) {
        return kExitValuesFailed;
    }
    return kExitOk;
}

// Off a terminal the status line is not shown, so say plainly when a run
// found no page for its value.
void explainEmptyRun(const CliOptions& options, const burst::RunReport& report, std::ostream& err) {
    // Speaks only for a run that went to its end with no failure and no file; the other outcomes
    // are explained elsewhere, by the summary or the observer.
    if (report.endedEarly() || report.failedCount() > 0 || !report.savedFiles().empty()) {
        return;
    }
    if (options.command == Command::Print) {
        err << "tessaro-cli: no page of " << options.file.string()
            << " is tagged print; print.pdf was not written\n";
    } else if (options.only) {
        err << "tessaro-cli: no page of " << options.file.string() << " carries the routing value '"
            << *options.only << "'\n";
    }
}

// A run that found no cover says which file it looked for, and how to get
// a sample one.
void explainMissingCover(const burst::RunReport& report, const std::filesystem::path& workingFolder,
                         std::ostream& err) {
    if (report.earlyEnd != burst::EarlyEnd::CoverProblem) {
        return;
    }
    const std::filesystem::path cover = findEntry(workingFolder, kCoverFileName);
    std::error_code ec;
    // The hint is given only when the file is absent. A cover that exists but could not be used
    // gets no advice to make a sample.
    if (!std::filesystem::exists(cover, ec)) {
        err << "tessaro-cli: no cover document at " << terminalSafe(cover.string(), false)
            << "; put your own there, or run tessaro-cli init on a new folder for a sample\n";
    }
}

// One value a line. A value holding a control character is refused by the
// run anyway, so showing it with '?' loses nothing and keeps the listing one
// line per value and free of terminal escapes.
void printLines(std::ostream& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        out << terminalSafe(line, false) << '\n';
    }
}

// The end of a run: what was not sent and why, where the record is, and
// the counts in one line.
void summarize(const burst::RunReport& report, std::ostream& err) {
    // The details come first and the one-line counts after them, so the counts are not scrolled
    // away by a long list of unsent values. Each part is left out when the report has nothing for
    // it, except that page notes may still follow an empty summary.
    for (const std::string& line : burst::unsentDetails(report)) {
        err << "  " << terminalSafe(line, false) << '\n';
    }
    if (!report.recordFolder.empty()) {
        err << "tessaro-cli: delivery record "
            << terminalSafe((report.recordFolder / burst::kRecordFileName).string(), false) << '\n';
    }
    const std::string summary = burst::summaryLine(report);
    if (!summary.empty()) {
        err << summary << '\n';
    }
    for (const std::string& note : burst::pageNotes(report)) {
        err << terminalSafe(note, false) << '\n';
    }
}

// The run folder that RUN names: a path, or a folder name under runs/.
std::filesystem::path runFolderOf(const std::string& run,
                                  const std::filesystem::path& workingFolder) {
    // Any slash makes it a path used as given, relative to the current folder and not to the
    // working folder. So "old/r1" stays "old/r1", while a plain "r1" becomes r1 under the runs
    // folder of the working folder.
    if (run.find('/') != std::string::npos) {
        return run;
    }
    return workingFolder / burst::kRunsFolder / run;
}

// Fields shown on a terminal: lines end in LF, and a control character
// inside a field (a reply's line break) is shown as '?', as everywhere else.
void printCsv(std::ostream& out, const std::vector<std::string>& fields) {
    std::string line = burst::csvLine(fields);
    // Drops the CR of the closing CRLF and keeps the LF, since terminalSafe would otherwise treat
    // it as a control character. For "a,b\r\n", five characters long, one character is erased at
    // index 3, which leaves "a,b\n".
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        line.erase(line.size() - 2, 1);
    }
    out << terminalSafe(line, true);
}

// Prints one run's ledger entries as CSV under a heading and the run's summary on the error
// stream. It reads what was recorded and sends nothing, so its status tells only whether a run was
// found: a run with failed entries still returns kExitOk.
int reportCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const std::filesystem::path workingFolder = resolveWorkingFolder(options.home);
    Result<burst::Ledger> ledger = burst::Ledger::open(workingFolder, Durability::Later);
    if (!ledger) {
        err << "tessaro-cli: " << ledger.error().message << '\n';
        return kExitEndedEarly;
    }
    std::optional<burst::LedgerRun> run;
    if (options.run) {
        const std::filesystem::path folder = runFolderOf(*options.run, workingFolder);
        // The ledger is asked by the folder's last name only. A full path and a bare run name that
        // end alike therefore find the same entry, and the folder itself need not exist any more.
        run = ledger->run(folder.filename().string());
        if (!run) {
            err << "tessaro-cli: the run " << terminalSafe(folder.string(), false)
                << " is not in the delivery ledger "
                << terminalSafe(
                       (workingFolder / burst::kRunsFolder / burst::kLedgerFileName).string(),
                       false)
                << '\n';
            return kExitEndedEarly;
        }
    } else {
        std::vector<burst::LedgerRun> runs = ledger->runs();
        if (runs.empty()) {
            err << "tessaro-cli: no run has been recorded in "
                << (workingFolder / burst::kRunsFolder).string() << '\n';
            return kExitEndedEarly;
        }
        // Without RUN the last run the ledger lists is reported; the test above makes sure there
        // is one.
        run = runs.back();
    }
    printCsv(out, burst::reportHeading());
    for (const burst::LedgerEntry& entry : ledger->entries(run->id)) {
        printCsv(out, burst::reportFields(entry, workingFolder));
    }
    out.flush();
    if (!run->summary.empty()) {
        err << "tessaro-cli: run " << run->name << ": " << terminalSafe(run->summary, false)
            << '\n';
    }
    return kExitOk;
}

// Gives the word shown in the standing column of the history. The switch has no default, so a
// compiler that warns about unhandled enumerators points here when a Standing is added; a value
// outside the enumeration gives an empty string.
const char* standingName(burst::Standing standing) {
    switch (standing) {
        case burst::Standing::Delivered:
            return "sent";
        case burst::Standing::InDoubt:
            return "in doubt";
        case burst::Standing::Failed:
            return "failed";
        case burst::Standing::NeverTried:
            return "never tried";
    }
    return "";
}

// Each run of the document's content, then each recipient's last outcome
// over all of them.
int historyCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const std::filesystem::path workingFolder = resolveWorkingFolder(options.home);
    // The document is looked up by the hash of its content, not by its name or place. A renamed or
    // moved copy shows the same history, and an edited file counts as another document.
    Result<std::string> sha256 = burst::hashFile(options.file);
    if (!sha256) {
        err << "tessaro-cli: " << sha256.error().message << '\n';
        return kExitEndedEarly;
    }
    Result<burst::Ledger> ledger = burst::Ledger::open(workingFolder, Durability::Later);
    if (!ledger) {
        err << "tessaro-cli: " << ledger.error().message << '\n';
        return kExitEndedEarly;
    }
    const std::vector<burst::LedgerRun> runs = ledger->runsOf(*sha256);
    if (runs.empty()) {
        err << "tessaro-cli: no run of " << terminalSafe(options.file.string(), false)
            << " has been recorded in " << (workingFolder / burst::kRunsFolder).string() << '\n';
        // No recorded run is a valid answer to this question, so it is not an error status, unlike
        // a report with no run to show.
        return kExitOk;
    }
    printCsv(out, {"run", "kind", "channel", "started", "ended", "summary"});
    // Two containers because each keeps what the other cannot: order holds the values by first
    // appearance, last holds the newest entry of each value with the name of its run. If run A has
    // x and y and a following run B has y and z, the listing is x, y, z, with y's row taken from
    // B.
    std::vector<std::string> order;
    std::map<std::string, std::pair<burst::LedgerEntry, std::string>> last;
    for (const burst::LedgerRun& run : runs) {
        printCsv(out, {run.name, run.kind, run.channel, run.started,
                       run.ended.empty() ? std::string("(did not end)") : run.ended, run.summary});
        for (burst::LedgerEntry& entry : ledger->entries(run.id)) {
            // Copied before the entry is moved into the map, because the value is still needed as
            // the key.
            const std::string value = entry.value;
            if (last.count(value) == 0) {
                order.push_back(value);
            }
            // Overwrites without a test, so the outcome of the run listed last stands. This relies
            // on runsOf returning the runs in the order they were made.
            last[value] = {std::move(entry), run.name};
        }
    }
    // The standing is asked from the ledger for the whole document and printed beside the last
    // outcome; it is not worked out from the entries gathered above.
    const burst::DocumentStanding standing = ledger->standing(*sha256);
    out << '\n';
    printCsv(out, {"value", "standing", "last_outcome", "run", "time", "message_id"});
    for (const std::string& value : order) {
        // The lookup cannot fail, since a value enters order in the same pass that gives it an
        // entry in last.
        const auto& [entry, runName] = last.at(value);
        // A value the ledger has no standing for gets an empty column instead of being dropped.
        const burst::ValueStanding* found = standing.find(value);
        printCsv(out, {value, found ? standingName(found->standing) : "", entry.state, runName,
                       entry.updated, entry.messageId});
    }
    out.flush();
    return kExitOk;
}

// Runs burst::resendRun on the run named by RUN, with the mail settings as they are now.
// options.run must hold a value here, because it is read without a test.
int resendCommand(const CliOptions& options, std::ostream& out, std::ostream& err,
                  const TerminalObserver::Display& display) {
    burst::RunEnvironment environment;
    environment.workingFolder = resolveWorkingFolder(options.home);
    TerminalObserver observer(err, display);
    const mail::MailConfig mail = mail::MailConfig::read(environment.workingFolder);
    // Read before anything is resent, so protection settings that cannot be read end the command
    // with no message gone out.
    Result<std::optional<burst::Protection>> protect = burst::readProtection(
        environment.workingFolder, burst::MessageSetup::read(environment.workingFolder));
    if (!protect) {
        err << protect.error().message << '\n';
        return kExitEndedEarly;
    }
    const burst::RunReport report =
        burst::resendRun(runFolderOf(*options.run, environment.workingFolder), mail, observer,
                         environment, options.resendInDoubt, *protect);
    // Ends the progress display before further lines are written, because the observer writes to
    // this same stream.
    observer.finishProgress();
    explainMissingCover(report, environment.workingFolder, err);
    summarize(report, err);
    out.flush();
    if (report.endedEarly()) {
        return kExitEndedEarly;
    }
    return report.failedCount() > 0 ? kExitValuesFailed : kExitOk;
}

// Sends the messages waiting in an outbox folder through burst::sendReviewed, using the current
// mail settings. Failed values change the exit status, but an outbox with nothing waiting does
// not: that is only said on the error stream.
int sendCommand(const CliOptions& options, std::ostream& out, std::ostream& err,
                const TerminalObserver::Display& display) {
    burst::RunEnvironment environment;
    environment.workingFolder = resolveWorkingFolder(options.home);
    TerminalObserver observer(err, display);
    const mail::MailConfig mail = mail::MailConfig::read(environment.workingFolder);
    const burst::RunReport report =
        burst::sendReviewed(options.outboxToSend, mail, observer, environment);
    observer.finishProgress();
    // An early end also can leave the values empty, so it is ruled out first; otherwise a run that
    // never got to the messages would be reported as having none.
    if (!report.endedEarly() && report.values.empty()) {
        err << "tessaro-cli: no reviewed message is waiting in "
            << terminalSafe(options.outboxToSend.string(), false) << '\n';
    }
    summarize(report, err);
    out.flush();
    if (report.endedEarly()) {
        return kExitEndedEarly;
    }
    return report.failedCount() > 0 ? kExitValuesFailed : kExitOk;
}

// Each recipient's message as a run would send it, a block each.
int previewCommand(const burst::RunRequest& request, const burst::RunEnvironment& environment,
                   std::ostream& out, std::ostream& err) {
    Result<std::vector<burst::MessagePreview>> previews =
        burst::previewMessages(request, environment);
    if (!previews) {
        err << "tessaro-cli: " << previews.error().message << '\n';
        return kExitEndedEarly;
    }
    bool first = true;
    for (const burst::MessagePreview& preview : *previews) {
        std::string text = burst::previewText(preview);
        // Each CR becomes an LF before terminalSafe sees the text, so that a line break is not
        // shown as a stray control character.
        for (char& c : text) {
            if (c == '\r') {
                c = '\n';
            }
        }
        // The blank line goes before every block but the first, and a block without a closing line
        // break is given one below. Two previews are thus parted by exactly what is added here,
        // and the output does not start with an empty line.
        out << (first ? "" : "\n") << terminalSafe(text, true);
        if (text.empty() || text.back() != '\n') {
            out << '\n';
        }
        first = false;
    }
    out.flush();
    return kExitOk;
}

// The commands that work in the working folder, which must be there (init
// makes it; values and list read only the document).
bool needsWorkingFolder(Command command) {
    return command != Command::Values && command != Command::List && command != Command::Init;
}

// Whether the working folder is there; when not, says which folder was
// looked for, where its name came from, and how to make it.
bool workingFolderThere(const CliOptions& options, std::ostream& err) {
    const std::filesystem::path folder = resolveWorkingFolder(options.home);
    std::error_code ec;
    // The error_code overload does not throw: a folder that cannot be examined is treated as not
    // there.
    if (std::filesystem::is_directory(folder, ec)) {
        return true;
    }
    // Names the source in the order --home, TESSARO_HOME, default. A TESSARO_HOME that is set but
    // empty counts as not set.
    const char* source =
        options.home ? "given with --home"
        : std::getenv("TESSARO_HOME") != nullptr && *std::getenv("TESSARO_HOME") != '\0'
            ? "named by $TESSARO_HOME"
            : "the default";
    // Tells a file standing in the folder's place from nothing at all. The advice to run init is
    // given only for the second case.
    const bool exists = std::filesystem::exists(folder, ec);
    err << "tessaro-cli: the working folder " << terminalSafe(folder.string(), false) << " ("
        << source << ") " << (exists ? "is not a folder" : "does not exist") << '\n';
    if (!exists) {
        err << "tessaro-cli: make it with: tessaro-cli init "
            << terminalSafe(folder.string(), false) << '\n';
    }
    return false;
}

// Picks the function for the command. Init goes before the folder check because it is the command
// that makes the folder. The commands listed in the switch do not use the shared observer or keep;
// those that fall to the default need the document opened and go on to documentCommand.
int runCommand(const CliOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
               const TerminalObserver::Display& display, std::shared_ptr<void>* keep) {
    if (options.command == Command::Init) {
        return initCommand(options, out, err);
    }
    if (needsWorkingFolder(options.command) && !workingFolderThere(options, err)) {
        return kExitEndedEarly;
    }
    switch (options.command) {
        case Command::Report:
            return reportCommand(options, out, err);
        case Command::Resend:
            return resendCommand(options, out, err, display);
        case Command::Send:
            return sendCommand(options, out, err, display);
        case Command::History:
            return historyCommand(options, out, err);
        case Command::Setup:
            return setupCommand(options, in, out, err);
        case Command::Check:
            return checkCommand(options, out, err);
        case Command::Watch:
            return watchCommand(options, out, err);
        default:
            break;
    }
    TerminalObserver observer(err, display);
    return documentCommand(options, out, err, observer, keep);
}

// A run of the document, to mail (process) or to print, and what it did:
// the files it saved on the standard output, the rest on the error output.
int runDocument(const CliOptions& options, const Texts& texts,
                const std::shared_ptr<burst::SourceDocument>& document, burst::RunRequest& request,
                const burst::RunEnvironment& environment, TerminalObserver& observer,
                std::ostream& out, std::ostream& err, burst::RunReport* reported) {
    // The request arrives with its outbox and follow-on pages already set by documentCommand; the
    // rest is filled in here. The mail and message settings are read anew for each call, so a
    // change in the working folder takes effect at the next document.
    request.document = document;
    request.noHeader = !options.header;
    request.body = texts.body;
    request.html = texts.html;
    // A print run takes neither the subject from the texts nor the address from the options: it
    // has its own mode and works by the print tag.
    if (options.command == Command::Print) {
        request.mode = burst::RunMode::Print;
        request.subject = "Processing for Printing";
    } else {
        request.subject = texts.subject;
        // One address when --only is given, otherwise all routing values. The address is left
        // empty in the automatic case.
        request.mode = options.only ? burst::RunMode::OneAddress : burst::RunMode::Automatic;
        request.address = options.only.value_or(std::string());
    }
    request.mail = mail::MailConfig::read(environment.workingFolder);
    request.message = burst::MessageSetup::read(environment.workingFolder);
    // Only a process run reads the protection settings, so a fault in them does not stop a print
    // run.
    if (options.command == Command::Process) {
        Result<std::optional<burst::Protection>> protect =
            burst::readProtection(environment.workingFolder, request.message);
        if (!protect) {
            err << protect.error().message << '\n';
            return kExitEndedEarly;
        }
        request.protect = std::move(protect.value());
    }
    // If both options are set, resume wins over all. With neither, the choice is left open as Ask.
    request.resume = options.resume ? burst::ResumeChoice::Resume
                     : options.all  ? burst::ResumeChoice::All
                                    : burst::ResumeChoice::Ask;
    request.resendInDoubt = options.resendInDoubt;
    request.testTo = options.testTo;
    request.strict = options.strict;
    // A missing mail client is a warning here and not an end: the run goes on and its files are
    // still made.
    if (options.command == Command::Process && request.mail.clientCode.empty()) {
        err << "tessaro-cli: no mail client is set ([MailClient] Mail in "
            << request.mail.settingsFile.string()
            << " is empty): the files are saved and nothing is mailed\n";
    }
    const burst::RunReport report = burst::runBurst(request, observer, environment);
    observer.finishProgress();
    // Listed whatever the outcome, so files saved before a failure or an early end are named too.
    // Keeping one path a line, with nothing else on this stream, lets a script read it.
    for (const std::filesystem::path& saved : report.savedFiles()) {
        out << saved.string() << '\n';
    }
    explainEmptyRun(options, report, err);
    if (report.earlyEnd == burst::EarlyEnd::StrictRefused) {
        err << "tessaro-cli: --strict: nothing was sent, for the pages below\n";
    }
    explainMissingCover(report, environment.workingFolder, err);
    summarize(report, err);
    // The report is copied out only for a caller that asked for it; the exit status alone does not
    // tell which values failed.
    if (reported != nullptr) {
        *reported = report;
    }
    return exitStatusOf(report, options.command);
}

}  // namespace

// Carries out the commands that need the PDF open. Settings, outbox and texts are prepared before
// the document is opened, so a mistake in them shows at once and not after a long reading. Each
// failure up to and including the opening returns kExitEndedEarly. The optional keep receives the
// document, and reported receives the report of a process or print run.
int documentCommand(const CliOptions& options, std::ostream& out, std::ostream& err,
                    TerminalObserver& observer, std::shared_ptr<void>* keep,
                    burst::RunReport* reported) {
    burst::RunEnvironment environment;
    environment.workingFolder = resolveWorkingFolder(options.home);
    burst::RunRequest request;
    // Read first, so a mistyped setting stops a run before anything of it
    // happens.
    if (options.command == Command::Process || options.command == Command::Print ||
        options.command == Command::Preview) {
        Result<settings::FollowOnPages> followOn =
            settings::readFollowOnPages(environment.workingFolder);
        if (!followOn) {
            err << "tessaro-cli: " << followOn.error().message << '\n';
            return kExitEndedEarly;
        }
        request.followOnPages = *followOn;
    }
    // The folder is made before the document is read; if that fails, nothing has been run yet.
    if (options.outbox) {
        if (Result<void> ready = prepareOutbox(*options.outbox); !ready) {
            err << ready.error().message << '\n';
            return kExitEndedEarly;
        }
        request.outbox = *options.outbox;
    }

    // The starting texts. Commands other than process and preview keep them, as they do not call
    // prepareTexts.
    Texts texts{settings::kSubjectPlaceholder, kDesignBody, ""};
    if (options.command == Command::Process || options.command == Command::Preview) {
        if (Result<void> ready =
                prepareTexts(options, environment.workingFolder, observer, err, texts);
            !ready) {
            err << ready.error().message << '\n';
            return kExitEndedEarly;
        }
    }

    // Zero threads means one reading worker per core. All pages are read here, so the listings and
    // the run below work from the same words.
    Result<std::shared_ptr<burst::SourceDocument>> opened =
        burst::SourceDocument::open(options.file, 0, &observer);
    // Called before the result is tested, so an error message does not land on the progress line
    // either.
    observer.finishProgress();
    if (!opened) {
        err << opened.error().message << '\n';
        return kExitEndedEarly;
    }
    burst::SourceDocument& document = *opened.value();
    // A run names the document's warnings in its log and notes; the other
    // commands name them here.
    if (options.command != Command::Process && options.command != Command::Print) {
        for (const std::string& warning : document.warnings()) {
            err << "warning: " << terminalSafe(warning, false) << '\n';
        }
    }
    // Shares ownership with the caller, so the document outlives this function and the caller
    // decides when it is freed. A shared_ptr<void> still destroys it as the SourceDocument it is.
    if (keep != nullptr) {
        *keep = opened.value();
    }

    int status = kExitOk;
    switch (options.command) {
        case Command::Values:
            printLines(out, burst::routingValues(document));
            break;
        case Command::List:
            printLines(out, burst::addressList(document));
            break;
        case Command::Process:
        case Command::Print:
            status = runDocument(options, texts, opened.value(), request, environment, observer,
                                 out, err, reported);
            break;
        // These three share the branch of Preview, but runCommand has already returned for them,
        // so from there only Preview gets here.
        case Command::Report:
        case Command::Resend:
        case Command::Send:
        case Command::Preview:
            request.document = opened.value();
            request.subject = texts.subject;
            request.body = texts.body;
            request.html = texts.html;
            // Chosen as for a process run, so --only previews a single recipient's message. The
            // mail settings are not filled in, because a preview sends nothing.
            request.mode = options.only ? burst::RunMode::OneAddress : burst::RunMode::Automatic;
            request.address = options.only.value_or(std::string());
            request.message = burst::MessageSetup::read(environment.workingFolder);
            status = previewCommand(request, environment, out, err);
            break;
        // Listed without work of their own so that the switch names each command; they leave the
        // status at kExitOk.
        case Command::History:
        case Command::Init:
        case Command::Setup:
        case Command::Check:
        case Command::Watch:
        case Command::Help:
        case Command::Version:
            break;
    }
    out.flush();
    return status;
}

// The entry point of the command line, with its streams passed in so that a caller can supply its
// own. Arguments that cannot be parsed give kExitUsage, apart from the statuses of a command that
// did start. Help and version are answered before any folder or document is touched, so they work
// without a working folder.
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const TerminalObserver::Display& display, std::shared_ptr<void>* keep,
           std::istream* in) {
    Result<CliOptions> parsed = parseArguments(args);
    if (!parsed) {
        err << "tessaro-cli: " << parsed.error().message << "\n"
            << "Try 'tessaro-cli --help' for more information.\n";
        return kExitUsage;
    }
    if (parsed->command == Command::Help) {
        out << usageText();
        return kExitOk;
    }
    if (parsed->command == Command::Version) {
        out << versionText();
        return kExitOk;
    }
    // A null in means the process's standard input; runCommand passes it on only to the setup
    // command.
    return runCommand(*parsed, in != nullptr ? *in : std::cin, out, err, display, keep);
}

}  // namespace tessaro::cli
