#include "cli/Options.h"

#include <array>
#include <string_view>

#include "common/AppInfo.h"

namespace tessaro::cli {
namespace {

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
    kSlotCount
};

struct OptionInfo {
    std::string_view name;
    Slot slot;
    bool takesValue;
    // The commands the option applies to; --home applies to all of them.
    bool forProcess;
    bool forPrint;
    bool forReading;  // values and list
    bool forRecords;  // report, resend and send
    bool forResend = false;
    bool forPreview = false;  // the options that shape the messages
};

constexpr std::array<OptionInfo, kSlotCount> kOptionTable{{
    {"--home", kHome, true, true, true, true, true},
    {"--subject", kSubject, true, true, false, false, false, false, true},
    {"--body", kBody, true, true, false, false, false, false, true},
    {"--body-file", kBodyFile, true, true, false, false, false, false, true},
    {"--template", kTemplate, true, true, false, false, false, false, true},
    {"--header", kHeader, false, true, true, false, false},
    {"--only", kOnly, true, true, false, false, false, false, true},
    {"--outbox", kOutbox, true, true, false, false, false},
    {"--resume", kResume, false, true, false, false, false},
    {"--all", kAll, false, true, false, false, false},
    {"--resend-in-doubt", kResendInDoubt, false, true, false, false, false, true},
    {"--strict", kStrict, false, true, false, false, false},
    {"--test-to", kTestTo, true, true, false, false, false},
}};

const OptionInfo* findOption(std::string_view name) {
    for (const OptionInfo& option : kOptionTable) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

struct CommandInfo {
    std::string_view name;
    Command command;
};

constexpr std::array<CommandInfo, 9> kCommandTable{{
    {"values", Command::Values},
    {"list", Command::List},
    {"process", Command::Process},
    {"print", Command::Print},
    {"report", Command::Report},
    {"resend", Command::Resend},
    {"send", Command::Send},
    {"history", Command::History},
    {"preview", Command::Preview},
}};

std::optional<Command> commandNamed(std::string_view name) {
    for (const CommandInfo& info : kCommandTable) {
        if (info.name == name) {
            return info.command;
        }
    }
    return std::nullopt;
}

bool appliesTo(const OptionInfo& option, Command command) {
    switch (command) {
        case Command::Process:
            return option.forProcess;
        case Command::Print:
            return option.forPrint;
        case Command::Values:
        case Command::List:
        case Command::History:
            return option.forReading;
        case Command::Resend:
            return option.forRecords || option.forResend;
        case Command::Preview:
            return option.forPreview || option.slot == kHome;
        case Command::Report:
        case Command::Send:
            return option.forRecords;
        case Command::Help:
        case Command::Version:
            return true;
    }
    return false;
}

// Options whose value names a file or folder: an empty value is a mistake.
bool needsNonEmpty(Slot slot) {
    return slot == kHome || slot == kBodyFile || slot == kTemplate || slot == kOutbox ||
           slot == kTestTo;
}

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
        case kSlotCount:
            break;
    }
}

}  // namespace

Result<CliOptions> parseArguments(const std::vector<std::string>& args) {
    CliOptions options;
    std::vector<std::string> positional;
    std::array<const OptionInfo*, kSlotCount> seen{};
    bool optionsEnded = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.command = Command::Help;
            return options;
        }
        if (arg == "--version") {
            options.command = Command::Version;
            return options;
        }
        size_t equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        const OptionInfo* option = arg.rfind("--", 0) == 0 ? findOption(name) : nullptr;
        if (option == nullptr) {
            return fail("unknown option '" + name + "'");
        }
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
            value = args[++i];
        } else {
            return fail("option '" + name + "' needs a value");
        }
        if (option->takesValue && value.empty() && needsNonEmpty(option->slot)) {
            return fail("option '" + name + "' needs a non-empty value");
        }
        store(options, option->slot, value);
    }

    if (positional.empty()) {
        return fail(
            "missing command (values, list, process, print, report, resend, send, history or "
            "preview)");
    }
    std::optional<Command> command = commandNamed(positional[0]);
    if (!command) {
        return fail("unknown command '" + positional[0] + "'");
    }
    options.command = *command;
    if (options.command == Command::Report && positional.size() < 2) {
        // The latest run's record.
    } else if (positional.size() < 2) {
        return fail(options.command == Command::Resend ? "missing RUN argument for 'resend'"
                    : options.command == Command::Send
                        ? "missing OUTBOX argument for 'send'"
                        : "missing FILE.pdf argument for '" + positional[0] + "'");
    }
    if (positional.size() > 2) {
        return fail("unexpected argument '" + positional[2] + "'");
    }
    if (options.command == Command::Report || options.command == Command::Resend) {
        if (positional.size() == 2) {
            if (positional[1].empty()) {
                return fail("the RUN argument of '" + positional[0] + "' is empty");
            }
            options.run = positional[1];
        }
    } else if (options.command == Command::Send) {
        if (positional[1].empty()) {
            return fail("the OUTBOX argument of 'send' is empty");
        }
        options.outboxToSend = positional[1];
    } else {
        options.file = positional[1];
    }
    for (const OptionInfo* option : seen) {
        if (option != nullptr && !appliesTo(*option, options.command)) {
            return fail("option '" + std::string(option->name) + "' does not apply to '" +
                        positional[0] + "'");
        }
    }
    if (options.resume && options.all) {
        return fail("options '--resume' and '--all' cannot be used together");
    }
    if (options.body && options.bodyFile) {
        return fail("options '--body' and '--body-file' cannot be used together");
    }
    if (options.templateName && options.templateName->find_first_of("/\\") != std::string::npos) {
        return fail(
            "option '--template' takes the file name of a template in the Templates "
            "folder, not a path");
    }
    return options;
}

std::vector<std::string> optionNames() {
    std::vector<std::string> names;
    for (const OptionInfo& option : kOptionTable) {
        names.emplace_back(option.name);
    }
    names.emplace_back("--help");
    names.emplace_back("--version");
    return names;
}

std::vector<std::string> commandNames() {
    std::vector<std::string> names;
    for (const CommandInfo& info : kCommandTable) {
        names.emplace_back(info.name);
    }
    return names;
}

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

std::string versionText() {
    return "tessaro-cli " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) +
           "." + std::to_string(kVersionRevision) + "\n" + appTitle() + "\n";
}

}  // namespace tessaro::cli
