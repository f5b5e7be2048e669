#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"

namespace tessaro::cli {

// Exit statuses of tessaro-cli.
inline constexpr int kExitOk = 0;            // the run finished and every value was handled
inline constexpr int kExitValuesFailed = 1;  // the run finished but some values failed
inline constexpr int kExitEndedEarly = 2;    // the run (or the document) stopped it early
inline constexpr int kExitUsage = 64;        // bad command line

enum class Command {
    Values,
    List,
    Process,
    Print,
    Report,
    Resend,
    Send,
    History,
    Preview,
    Init,
    Setup,
    Check,
    Watch,
    Help,
    Version
};

// The command line as given: what to do, on which file, with which options.
// Options that were not given stay empty, so the front end can tell "not
// given" from "given empty".
struct CliOptions {
    Command command = Command::Help;
    std::optional<std::filesystem::path> home;
    std::filesystem::path file;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::optional<std::filesystem::path> bodyFile;
    std::optional<std::string> templateName;
    bool header = false;
    std::optional<std::string> only;
    std::optional<std::filesystem::path> outbox;
    // After a run of the same document that left values unsent: send only
    // those (resume) or every value again (all).
    bool resume = false;
    bool all = false;
    // A test send: the first recipient's message (or --only's) to this
    // address alone.
    std::optional<std::string> testTo;
    // Send again, with the same Message-ID, the recipients in doubt.
    bool resendInDoubt = false;
    // Send nothing when a page would go to nobody or a tag is a near-miss.
    bool strict = false;
    // The run of report and resend: a folder name under runs/ or a path.
    std::optional<std::string> run;
    // The outbox whose reviewed messages send sends.
    std::filesystem::path outboxToSend;
    // The folder of init (the working folder to make) and of watch (the
    // drop folder).
    std::optional<std::filesystem::path> folder;
    // The mail settings setup writes; what is not given stays as stored.
    std::optional<std::string> client;  // "SMTP", "OL" or "OE"
    std::optional<std::string> server;
    std::optional<std::string> security;
    std::optional<std::string> user;
    std::optional<std::string> from;
    std::optional<std::string> sendmail;
    // The SMTP password is read from the standard input.
    bool passwordStdin = false;
    // watch processes what the drop folder holds and ends.
    bool once = false;
};

// Parses the arguments after the program name. Options may stand before or
// after the command, as "--name VALUE" or "--name=VALUE"; "--" ends the
// options. --help or --version anywhere (before "--") wins over everything
// after it. A bad command line is an error whose message says what is wrong.
Result<CliOptions> parseArguments(const std::vector<std::string>& args);

// Every option tessaro-cli accepts, long forms as typed ("--home", ...,
// "--help", "--version"), and its commands, for the manual page and the shell
// completion to be checked against.
std::vector<std::string> optionNames();
std::vector<std::string> commandNames();

// The --help text and the --version text, each ending with a line break.
std::string usageText();
std::string versionText();

}  // namespace tessaro::cli
