/*
 * Scans the program's arguments for requests that text alone can answer, and builds those texts as
 * strings; printing and exiting are left to the caller.
 */
#include "app/Arguments.h"

#include "common/AppInfo.h"

namespace tessaro::app {

EarlyAnswer earlyAnswer(const std::vector<std::string>& args) {
    // The whole argument must match, and the first match returns at once, so "-v -h" gives
    // Version.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            break;
        }
        if (arg == "--home") {
            // This skips the value before it can be tested: "--home --help" gives None, since
            // --help is taken as the folder. When --home comes last, the index passes the end and
            // the loop stops.
            ++i;  // its value, whatever it looks like
        } else if (arg == "-h" || arg == "--help" || arg == "--help-all") {
            return EarlyAnswer::Help;
        } else if (arg == "-v" || arg == "--version") {
            return EarlyAnswer::Version;
        }
    }
    return EarlyAnswer::None;
}

std::string helpText() {
    return "Usage: tessaro [--home DIR] [FILE.pdf]\n"
           "       tessaro --help | --version\n"
           "\n"
           "The window of Tessaro: bursts a PDF into one PDF per recipient by the\n"
           "routing tags in its pages and e-mails each one.\n"
           "\n"
           "Options:\n"
           "  --home DIR     working folder (default $TESSARO_HOME, else ~/tessaro)\n"
           "  -h, --help     show this help and exit\n"
           "  -v, --version  show the version and exit\n"
           "\n"
           "FILE.pdf is opened once the window has come up. Qt's own options\n"
           "(-platform NAME, -style NAME, ...) are accepted too.\n"
           "The command line without a window is tessaro-cli.\n";
}

std::string versionText() {
    return "tessaro " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
           std::to_string(kVersionRevision) + "\n" + appTitle() + "\n";
}

}  // namespace tessaro::app
