/*
 * Turns the argument strings of tessaro-cli into a CliOptions value or an error message, and
 * supplies the help and version texts. Two constant tables drive the work, one row per option and
 * one per command. parseArguments reads the arguments from left to right, stores each option it
 * finds in the first table and sets the other arguments aside. The command is known only after
 * that loop, so its operand, the options that apply to it and the combinations that exclude each
 * other are checked afterwards. Nothing here touches the file system: paths are stored without a
 * look at whether they exist.
 */
#include "cli/Options.h"

#include <array>
#include <cctype>
#include <string_view>

#include "common/AppInfo.h"

namespace tessaro::cli {
namespace {

// One number per option. It indexes the seen array of parseArguments and picks the case in store,
// so a new option needs a slot here, a row in kOptionTable and a case in store.
enum Slot {
    kHome,
    kSubject,
    kBody,
    kBodyFile,
    kTemplate,
    kHeader,
    kOnly,
    kOutbox,
    kResume,
    kAll,
    kResendInDoubt,
    kStrict,
    kTestTo,
    kClient,
    kServer,
    kSecurity,
    kUser,
    kFrom,
    kSendmail,
    kPasswordStdin,
    kOnce,
    // Must stay last: its value is the number of slots above it and sizes both kOptionTable and
    // the seen array.
    kSlotCount
};

// A set of commands, one bit each.
using CommandSet = unsigned;
// Shifts by the enumerator's position in Command, so Process, the third, gives 1 << 2 = 4. The set
// holds as many commands as unsigned has bits.
constexpr CommandSet only(Command command) {
    return 1u << static_cast<unsigned>(command);
}
// Peels off one command per step until a single one is left, which picks the plain overload above
// and ends the recursion. only(Process, Preview) is 4 | 256 = 260.
template <typename... More>
constexpr CommandSet only(Command command, More... more) {
    return only(command) | only(more...);
}
// With each bit set, a command added later is covered without a change here.
constexpr CommandSet kEveryCommand = ~0u;

// What the parser must know about an option before it can store it.
struct OptionInfo {
    // As typed, with the two dashes, because the parser compares the argument's text up to any '='
    // with it.
    std::string_view name;
    Slot slot;
    // When true, the value comes from after '=' or from the next argument; when false, even an
    // empty "=" after the name is an error.
    bool takesValue;
    CommandSet commands;  // the commands the option applies to
};

// The options that shape a run's messages, which watch takes like process.
constexpr CommandSet kMessageCommands = only(Command::Process, Command::Preview, Command::Watch);

// Rows are found by name, so their order matters only for optionNames. A slot without a row would
// leave an empty row at the end, which optionNames would list as an empty name; one row too many
// does not compile.
constexpr std::array<OptionInfo, kSlotCount> kOptionTable{{
    {"--home", kHome, true, kEveryCommand},
    {"--subject", kSubject, true, kMessageCommands},
    {"--body", kBody, true, kMessageCommands},
    {"--body-file", kBodyFile, true, kMessageCommands},
    {"--template", kTemplate, true, kMessageCommands},
    {"--header", kHeader, false, only(Command::Process, Command::Print, Command::Watch)},
    {"--only", kOnly, true, only(Command::Process, Command::Preview)},
    {"--outbox", kOutbox, true, only(Command::Process, Command::Watch)},
    {"--resume", kResume, false, only(Command::Process)},
    {"--all", kAll, false, only(Command::Process)},
    {"--resend-in-doubt", kResendInDoubt, false, only(Command::Process, Command::Resend)},
    {"--strict", kStrict, false, only(Command::Process, Command::Watch)},
    {"--test-to", kTestTo, true, only(Command::Process)},
    {"--client", kClient, true, only(Command::Setup)},
    {"--server", kServer, true, only(Command::Setup)},
    {"--security", kSecurity, true, only(Command::Setup)},
    {"--user", kUser, true, only(Command::Setup)},
    {"--from", kFrom, true, only(Command::Setup)},
    {"--sendmail", kSendmail, true, only(Command::Setup)},
    {"--password-stdin", kPasswordStdin, false, only(Command::Setup)},
    {"--once", kOnce, false, only(Command::Watch)},
}};

// Matches the whole name only, with no abbreviations. The pointer leads into the constant table
// and so stays valid, which lets parseArguments keep it in seen. Null means there is no such
// option.
const OptionInfo* findOption(std::string_view name) {
    for (const OptionInfo& option : kOptionTable) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

// What a command takes after its name.
enum class Operand {
    File,         // FILE.pdf
    // The two optional kinds differ from Run and Dir only when the operand is absent: takeOperand
    // then succeeds and leaves the field unset.
    OptionalRun,  // [RUN]
    Run,          // RUN
    Outbox,       // OUTBOX
    OptionalDir,  // [DIR]
    Dir,          // DIR
    None,
};

// Ties the word typed to its Command and to the kind of operand that takeOperand expects.
struct CommandInfo {
    std::string_view name;
    Command command;
    Operand operand;
};

// Help and Version have no row, as they are reached through options; typing "help" as a command is
// an unknown command. The size must equal the number of rows: a spare row would have an empty
// name, and an empty argument would then match it as a command.
constexpr std::array<CommandInfo, 13> kCommandTable{{
    {"values", Command::Values, Operand::File},
    {"list", Command::List, Operand::File},
    {"process", Command::Process, Operand::File},
    {"print", Command::Print, Operand::File},
    {"report", Command::Report, Operand::OptionalRun},
    {"resend", Command::Resend, Operand::Run},
    {"send", Command::Send, Operand::Outbox},
    {"history", Command::History, Operand::File},
    {"preview", Command::Preview, Operand::File},
    {"init", Command::Init, Operand::OptionalDir},
    {"setup", Command::Setup, Operand::None},
    {"check", Command::Check, Operand::None},
    {"watch", Command::Watch, Operand::Dir},
}};

// Exact and case-sensitive like findOption; null means the word is no command.
const CommandInfo* commandNamed(std::string_view name) {
    for (const CommandInfo& info : kCommandTable) {
        if (info.name == name) {
            return &info;
        }
    }
    return nullptr;
}

// Tests the command's bit in the option's set. For --only the set is 260 and Watch is 1 << 12 =
// 4096, so the result is 0 and the option is refused for watch.
bool appliesTo(const OptionInfo& option, Command command) {
    return (option.commands & only(command)) != 0;
}

// Options whose value names a file or folder: an empty value is a mistake.
bool needsNonEmpty(Slot slot) {
    // The test address and the mail client are held to this too. Options not named here, such as
    // --subject or --server, may be given empty, and the empty text is stored as a given value.
    return slot == kHome || slot == kBodyFile || slot == kTemplate || slot == kOutbox ||
           slot == kTestTo || slot == kClient || slot == kSendmail;
}

// Flags ignore the value, which parseArguments passes as an empty string. The switch has no
// default label, so a compiler can warn about a slot that lacks a case.
void store(CliOptions& options, Slot slot, const std::string& value) {
    switch (slot) {
        case kHome:
            options.home = value;
            break;
        case kSubject:
            options.subject = value;
            break;
        case kBody:
            options.body = value;
            break;
        case kBodyFile:
            options.bodyFile = value;
            break;
        case kTemplate:
            options.templateName = value;
            break;
        case kHeader:
            options.header = true;
            break;
        case kOnly:
            options.only = value;
            break;
        case kOutbox:
            options.outbox = value;
            break;
        case kResume:
            options.resume = true;
            break;
        case kAll:
            options.all = true;
            break;
        case kResendInDoubt:
            options.resendInDoubt = true;
            break;
        case kTestTo:
            options.testTo = value;
            break;
        case kStrict:
            options.strict = true;
            break;
        case kClient:
            options.client = value;
            break;
        case kServer:
            options.server = value;
            break;
        case kSecurity:
            options.security = value;
            break;
        case kUser:
            options.user = value;
            break;
        case kFrom:
            options.from = value;
            break;
        case kSendmail:
            options.sendmail = value;
            break;
        case kPasswordStdin:
            options.passwordStdin = true;
            break;
        case kOnce:
            options.once = true;
            break;
        // Not an option and never found in the table; the case only completes the switch.
        case kSlotCount:
            break;
    }
}

// "values, list, ... or watch".
std::string commandList() {
    std::string list;
    for (size_t i = 0; i < kCommandTable.size(); ++i) {
        // The first name gets no separator, the last one " or " and those between a comma, so a, b
        // and c become "a, b or c". Testing for the first name before the last keeps a table of
        // one row free of a leading " or ".
        list += i == 0 ? "" : i + 1 == kCommandTable.size() ? " or " : ", ";
        list += kCommandTable[i].name;
    }
    return list;
}

// Stores what stands after the command's name, or says what is missing or
// too much.
Result<void> takeOperand(const CommandInfo& command, const std::vector<std::string>& positional,
                         CliOptions& options) {
    const std::string name(command.name);
    // The command's own name stands at index 0 and counts here, so a command with an operand may
    // have two entries and one without may have one.
    const size_t most = command.operand == Operand::None ? 1 : 2;
    if (positional.size() > most) {
        // Index most is the first surplus argument: "values a.pdf b.pdf" names b.pdf, and "check
        // now" names now.
        return fail("unexpected argument '" + positional[most] + "'");
    }
    // Only the command's name is there. The required kinds fail with the placeholder that the
    // usage text shows for them; the others fall through to success.
    if (positional.size() < 2) {
        switch (command.operand) {
            case Operand::Run:
                return fail("missing RUN argument for '" + name + "'");
            case Operand::Outbox:
                return fail("missing OUTBOX argument for '" + name + "'");
            case Operand::Dir:
                return fail("missing DIR argument for '" + name + "'");
            case Operand::File:
                return fail("missing FILE.pdf argument for '" + name + "'");
            case Operand::OptionalRun:
            case Operand::OptionalDir:
            case Operand::None:
                break;
        }
        return {};
    }
    // Within bounds, since fewer than two entries have returned above.
    const std::string& operand = positional[1];
    switch (command.operand) {
        case Operand::OptionalRun:
        case Operand::Run:
            // An empty RUN is refused even where RUN is optional, so "report ''" is an error and
            // does not count as a report without RUN.
            if (operand.empty()) {
                return fail("the RUN argument of '" + name + "' is empty");
            }
            options.run = operand;
            break;
        case Operand::Outbox:
            if (operand.empty()) {
                return fail("the OUTBOX argument of '" + name + "' is empty");
            }
            options.outboxToSend = operand;
            break;
        case Operand::OptionalDir:
        case Operand::Dir:
            if (operand.empty()) {
                return fail("the DIR argument of '" + name + "' is empty");
            }
            options.folder = operand;
            break;
        case Operand::File:
            options.file = operand;
            break;
        // Not reached: with this kind, a second entry was already refused as unexpected.
        case Operand::None:
            break;
    }
    return {};
}

}  // namespace

// Checks run in a fixed order and the first failure is returned: each option's own syntax, then
// the command, its operand, whether the options apply, and last the combinations and values.
Result<CliOptions> parseArguments(const std::vector<std::string>& args) {
    CliOptions options;
    std::vector<std::string> positional;
    // For each slot, the row of the option once it has been given, else null. It serves to refuse
    // repeats and, after the loop, to check the options against the command.
    std::array<const OptionInfo*, kSlotCount> seen{};
    bool optionsEnded = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a single "-" count as operands. Once "--" has been met everything
        // does, so a file whose name begins with a dash can be given as "values -- -a.pdf".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns at once, so no command is needed and later mistakes go unnoticed, but an error
        // in an earlier argument has already been returned. Only the exact text matches:
        // "--help=x" goes on to the table lookup and is unknown.
        if (arg == "--help" || arg == "-h") {
            options.command = Command::Help;
            return options;
        }
        if (arg == "--version") {
            options.command = Command::Version;
            return options;
        }
        // Splits at the first '=' only, so "--subject=a=b" gives the name --subject and the value
        // a=b. Without '=', find returns npos and substr takes the whole argument.
        size_t equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. An argument with a single dash, other than -h, is therefore unknown without
        // a lookup.
        const OptionInfo* option = arg.rfind("--", 0) == 0 ? findOption(name) : nullptr;
        if (option == nullptr) {
            return fail("unknown option '" + name + "'");
        }
        // Repeats are refused even when the values agree, so neither value silently wins over the
        // other.
        if (seen[option->slot] != nullptr) {
            return fail("option '" + name + "' given twice");
        }
        seen[option->slot] = option;
        std::string value;
        if (!option->takesValue) {
            if (equals != std::string::npos) {
                return fail("option '" + name + "' takes no value");
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so "--subject --help" stores
            // "--help" as the subject. Advancing i keeps the loop from reading it again as an
            // argument of its own.
            value = args[++i];
        } else {
            return fail("option '" + name + "' needs a value");
        }
        // Covers both ways of giving nothing, "--home=" and "--home" followed by an empty
        // argument, as a shell passes for a quoted variable that is empty.
        if (option->takesValue && value.empty() && needsNonEmpty(option->slot)) {
            return fail("option '" + name + "' needs a non-empty value");
        }
        store(options, option->slot, value);
    }

    if (positional.empty()) {
        return fail("missing command (" + commandList() + ")");
    }
    const CommandInfo* command = commandNamed(positional[0]);
    if (command == nullptr) {
        return fail("unknown command '" + positional[0] + "'");
    }
    options.command = command->command;
    // Comes before the check of the options, so a missing operand is reported ahead of an option
    // that does not apply.
    if (Result<void> taken = takeOperand(*command, positional, options); !taken) {
        return taken.error();
    }
    // Has to wait until now because options may stand before the command. It goes by slot, not by
    // the order typed: "check --once --strict" complains about --strict, whose slot comes first.
    for (const OptionInfo* option : seen) {
        if (option != nullptr && !appliesTo(*option, options.command)) {
            return fail("option '" + std::string(option->name) + "' does not apply to '" +
                        positional[0] + "'");
        }
    }
    if (options.resume && options.all) {
        return fail("options '--resume' and '--all' cannot be used together");
    }
    // Tests whether the options were given, not what they hold, so an empty --body still conflicts
    // with --body-file.
    if (options.body && options.bodyFile) {
        return fail("options '--body' and '--body-file' cannot be used together");
    }
    // For init both would name the folder to make. For watch they are different folders, the
    // working folder and the drop folder, so there both are accepted.
    if (options.command == Command::Init && options.home && options.folder) {
        return fail("give the folder of 'init' either as DIR or with '--home', not both");
    }
    if (options.client) {
        // A copy, so that the error message can quote the text as it was typed.
        std::string code = *options.client;
        for (char& c : code) {
            // Passing a negative char to toupper is undefined, hence the cast to unsigned char
            // first. "ol" becomes "OL" and is accepted.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (code != "SMTP" && code != "OL" && code != "OE") {
            return fail("option '--client' takes SMTP, OL or OE, not '" + *options.client + "'");
        }
        // The stored code is compared exactly: a code in lower case would
        // name no channel.
        options.client = code;
    }
    // Either slash is refused on every platform: "Letter.txt" passes, "sub/Letter.txt" and
    // "sub\Letter.txt" do not.
    if (options.templateName && options.templateName->find_first_of("/\\") != std::string::npos) {
        return fail(
            "option '--template' takes the file name of a template in the Templates "
            "folder, not a path");
    }
    return options;
}

// Gives the table's names in table order, then the two that parseArguments handles without a row.
// The short form -h is left out.
std::vector<std::string> optionNames() {
    std::vector<std::string> names;
    for (const OptionInfo& option : kOptionTable) {
        names.emplace_back(option.name);
    }
    names.emplace_back("--help");
    names.emplace_back("--version");
    return names;
}

// Table order, which is also the order in the "missing command" message.
std::vector<std::string> commandNames() {
    std::vector<std::string> names;
    for (const CommandInfo& info : kCommandTable) {
        names.emplace_back(info.name);
    }
    return names;
}

// Nothing ties this text to the tables: a new option or command, or a change in which commands
// take an option, has to be made here by hand as well. The exit statuses at the end repeat the
// kExit constants of Options.h.
std::string usageText() {
    return "Usage:\n"
           "  tessaro-cli [--home DIR] values FILE.pdf\n"
           "  tessaro-cli [--home DIR] list FILE.pdf\n"
           "  tessaro-cli [--home DIR] process FILE.pdf [--subject TEXT]\n"
           "              [--body TEXT | --body-file F] [--template NAME] [--header]\n"
           "              [--only ADDRESS] [--outbox DIR] [--resume | --all]\n"
           "              [--resend-in-doubt] [--strict]\n"
           "              [--test-to ADDRESS]\n"
           "  tessaro-cli [--home DIR] print FILE.pdf [--header]\n"
           "  tessaro-cli [--home DIR] report [RUN]\n"
           "  tessaro-cli [--home DIR] resend RUN [--resend-in-doubt]\n"
           "  tessaro-cli [--home DIR] send OUTBOX\n"
           "  tessaro-cli [--home DIR] history FILE.pdf\n"
           "  tessaro-cli [--home DIR] preview FILE.pdf [--only VALUE] [--subject TEXT]\n"
           "              [--body TEXT | --body-file F] [--template NAME]\n"
           "  tessaro-cli [--home DIR] init [DIR]\n"
           "  tessaro-cli [--home DIR] setup [--client SMTP|OL|OE] [--server HOST[:PORT]]\n"
           "              [--security MODE] [--user NAME] [--from ADDRESS]\n"
           "              [--password-stdin] [--sendmail PROGRAM]\n"
           "  tessaro-cli [--home DIR] check\n"
           "  tessaro-cli [--home DIR] watch DIR [--subject TEXT]\n"
           "              [--body TEXT | --body-file F] [--template NAME] [--header]\n"
           "              [--outbox DIR] [--strict] [--once]\n"
           "  tessaro-cli --help | --version\n"
           "\n"
           "Commands:\n"
           "  values    print the run's routing values, one a line, in order\n"
           "  list      print the manual-mode address list, one a line\n"
           "  process   burst FILE.pdf by its routing tags and mail each recipient's PDF;\n"
           "            the saved files are printed, one a line\n"
           "  print     gather the pages tagged \"print\" into print.pdf; nothing is mailed\n"
           "  report    print the delivery record of the run RUN (a folder of runs/ in the\n"
           "            working folder), or of the latest run\n"
           "  resend    send, with the subject and body of the run RUN, every recipient of\n"
           "            it that no run has delivered: the files it kept, checked against\n"
           "            the ledger, and those it never tried built from its document\n"
           "  send      send the reviewed messages (.eml files) of the folder OUTBOX as they\n"
           "            were written, each to its To address, and move each sent one into\n"
           "            OUTBOX/sent; one that fails stays\n"
           "  history   print each run of FILE.pdf (of the same content) and each\n"
           "            recipient's last outcome\n"
           "  preview   print each recipient's message as process would send it (addresses,\n"
           "            subject, file name, fields, body); nothing is saved or sent\n"
           "  init      make a working folder (DIR, else the working folder) with a sample\n"
           "            cover, a default template and a commented tso.ini, for you alone\n"
           "  setup     store the mail settings in tso.ini, the password protected as\n"
           "            Mail Setup stores it; what is not given stays as it is\n"
           "  check     try the mail settings: connect, log in and quit, or ask the\n"
           "            sendmail program; say what works and what does not\n"
           "  watch     process each PDF that arrives in DIR, as process does; move it to\n"
           "            DIR/done or DIR/failed with its summary beside it\n"
           "\n"
           "Options:\n"
           "  --home DIR        the working folder (default $TESSARO_HOME, else ~/tessaro)\n"
           "  --subject TEXT    the mail subject (default: from Templates/Default.txt)\n"
           "  --body TEXT       the mail body (default: from Templates/Default.txt)\n"
           "  --body-file F     read the mail body from the file F\n"
           "  --template NAME   load subject and body from the template NAME of the\n"
           "                    Templates folder (--subject and --body still win)\n"
           "  --header          keep the cover's first page (it is removed by default)\n"
           "  --only ADDRESS    manual run: process this one address only\n"
           "  --outbox DIR      write each message as an .eml file into DIR instead of\n"
           "                    sending it\n"
           "  --resume          when earlier runs sent the same document to some recipients,\n"
           "                    send only to those no run has delivered\n"
           "  --all             when they did, send to every recipient again\n"
           "  --test-to ADDRESS send the first recipient's message (or --only's) to ADDRESS\n"
           "                    alone, without its copies; it counts for no recipient\n"
           "  --resend-in-doubt also send again, with the same Message-ID, the recipients\n"
           "                    whose earlier send began and may have been delivered\n"
           "  --strict          send nothing when a page would go to nobody or a routing\n"
           "                    tag is nearly right (listed on the error stream)\n"
           "  --client CODE     setup: SMTP (an SMTP server), OL or OE (the sendmail program)\n"
           "  --server HOST     setup: the SMTP server, as host, host:port or an smtp:// or\n"
           "                    smtps:// address\n"
           "  --security MODE   setup: starttls (the default: STARTTLS before a password goes\n"
           "                    to another computer), tls (TLS from the start) or none (a\n"
           "                    password may go unencrypted)\n"
           "  --user NAME       setup: the SMTP user name\n"
           "  --from ADDRESS    setup: the sender address of every message\n"
           "  --password-stdin  setup: read the SMTP password from the standard input (its\n"
           "                    first line)\n"
           "  --sendmail PROGRAM setup: the sendmail program of OL and OE (a full path)\n"
           "  --once            watch: process the PDFs in DIR now, then end\n"
           "\n"
           "The mail channel is the one set in the working folder's tso.ini. Each run\n"
           "records who was sent what in the working folder's ledger, runs/ledger.sqlite,\n"
           "keeps the files it mailed in runs/<date>-<time>/files/, writes its record to\n"
           "runs/<date>-<time>/report.csv and ends with a summary line on the error stream,\n"
           "followed by the pages that carry no routing tag and the tags that look mistyped.\n"
           "\n"
           "Exit status: 0 every value was handled, 1 some values failed (save or mail),\n"
           "2 the run ended early (no subject, no cover, no tags, not a PDF, earlier runs sent\n"
           "the document to some recipients and neither --resume nor --all was given,\n"
           "--strict found pages or tags to list, a bad [Burst] FollowOnPages setting),\n"
           "64 bad usage.\n";
}

// Two lines: the program name with the three numbers joined by dots, then the application's title.
std::string versionText() {
    return "tessaro-cli " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) +
           "." + std::to_string(kVersionRevision) + "\n" + appTitle() + "\n";
}

}  // namespace tessaro::cli
