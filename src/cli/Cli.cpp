#include "cli/Cli.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "burst/Session.h"
#include "cli/Options.h"
#include "common/FileIo.h"
#include "common/Result.h"
#include "common/WorkingFolder.h"
#include "settings/Templates.h"

namespace tessaro::cli {
namespace {

// The body the window's design gives its body box.
constexpr const char* kDesignBody = "enter your e-mail message.\r\n";

constexpr const char* kMissingTemplatesText =
    "You are missing either a Templates directory or a Default.txt File.\r"
    "Please check your Tessaro Directory.\r"
    "Without these files, no templates can be selected.";
constexpr const char* kMissingTemplatesTitle = "Missing Directory/File Error";

// Subject and body as the window starts them: the default template over the
// placeholder and the design body the host already holds; then --template,
// --subject, --body and --body-file replace them. An error stops the command
// before any run.
Result<void> prepareTexts(const CliOptions& options, const std::filesystem::path& workingFolder,
                          TerminalHost& host) {
    bool textsGiven = options.subject.has_value() && (options.body || options.bodyFile);
    settings::TemplateInit init = settings::InitTemplates(workingFolder);
    if (init.found && init.loaded.ok()) {
        host.setSubject(init.loaded->subject);
        host.setBody(init.loaded->body);
    } else if (init.found) {
        host.message(init.loaded.error().message, "");
    } else if (!textsGiven && !options.templateName) {
        // Only worth saying when the run would have used the default template.
        host.message(kMissingTemplatesText, kMissingTemplatesTitle);
    }
    if (options.templateName) {
        std::filesystem::path file =
            findEntry(settings::templatesFolder(workingFolder), *options.templateName);
        Result<settings::Template> loaded = settings::LoadTemplate(file);
        if (!loaded) {
            return loaded.error();
        }
        host.setSubject(loaded->subject);
        host.setBody(loaded->body);
    }
    if (options.subject) {
        host.setSubject(*options.subject);
    }
    if (options.body) {
        host.setBody(*options.body);
    }
    if (options.bodyFile) {
        bool missing = false;
        Result<std::string> body = readWholeFile(*options.bodyFile, "body file", missing);
        if (!body) {
            return body.error();
        }
        if (missing) {
            return fail("Could not read the body file " + options.bodyFile->string() +
                        ": it does not exist.");
        }
        host.setBody(*body);
    }
    return {};
}

Result<void> prepareOutbox(const std::filesystem::path& outbox) {
    std::error_code ec;
    std::filesystem::create_directories(outbox, ec);
    if (ec || !std::filesystem::is_directory(outbox, ec)) {
        return fail("Cannot use the outbox folder " + outbox.string() + ": " +
                    (ec ? ec.message() : std::string("it is not a folder")) + ".");
    }
    return {};
}

// The exit status of a finished process or print run. A process run that
// made no file at all handled none of its values (the chosen address has no
// page, or the first routing value is empty), which is not success.
int exitStatusOf(const burst::RunReport& report, Command command) {
    if (report.endedEarly) {
        return kExitEndedEarly;
    }
    if (report.valuesFailed > 0) {
        return kExitValuesFailed;
    }
    if (command == Command::Process && report.savedFiles.empty()) {
        return kExitValuesFailed;
    }
    return kExitOk;
}

// Off a terminal the status line is not shown, so say plainly when a run
// found no page for its value.
void explainEmptyRun(const CliOptions& options, const burst::RunReport& report, std::ostream& err) {
    if (report.endedEarly || report.valuesFailed > 0 || !report.savedFiles.empty()) {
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

// One value a line. A value holding a control character is refused by the
// run anyway, so showing it with '?' loses nothing and keeps the listing one
// line per value and free of terminal escapes.
void printLines(std::ostream& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        out << terminalSafe(line, false) << '\n';
    }
}

int runCommand(const CliOptions& options, std::ostream& out, std::ostream& err,
               const TerminalHost::Display& display) {
    burst::SessionOptions sessionOptions;
    sessionOptions.workingFolder = resolveWorkingFolder(options.home);
    if (options.outbox) {
        if (Result<void> ready = prepareOutbox(*options.outbox); !ready) {
            err << ready.error().message << '\n';
            return kExitEndedEarly;
        }
        sessionOptions.outbox = *options.outbox;
    }

    TerminalHost host(err, display);
    host.setNoHeader(!options.header);
    host.setManualAddress(options.only);
    host.setSubject(settings::kSubjectPlaceholder);
    host.setBody(kDesignBody);
    if (options.command == Command::Process) {
        if (Result<void> ready = prepareTexts(options, sessionOptions.workingFolder, host);
            !ready) {
            err << ready.error().message << '\n';
            return kExitEndedEarly;
        }
    }

    burst::Session session(sessionOptions);
    Result<std::string> opened = session.openDocument(options.file);
    if (!opened) {
        err << opened.error().message << '\n';
        session.unload();
        return kExitEndedEarly;
    }

    int status = kExitOk;
    switch (options.command) {
        case Command::Values:
            printLines(out, session.routingValues());
            break;
        case Command::List:
            printLines(out, session.Build_dropdown());
            break;
        case Command::Process:
        case Command::Print: {
            if (options.command == Command::Process) {
                (void)session.FindBtn_Click(host);
            } else {
                (void)session.printpdf_Click(host);
            }
            host.finishProgress();
            const burst::RunReport& report = session.lastRun();
            for (const std::filesystem::path& saved : report.savedFiles) {
                out << saved.string() << '\n';
            }
            explainEmptyRun(options, report, err);
            status = exitStatusOf(report, options.command);
            break;
        }
        case Command::Help:
        case Command::Version:
            break;
    }
    out.flush();
    session.unload();
    return status;
}

}  // namespace

int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const TerminalHost::Display& display) {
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
    return runCommand(*parsed, out, err, display);
}

}  // namespace tessaro::cli
