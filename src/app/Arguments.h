#pragma once

#include <string>
#include <vector>

namespace tessaro::app {

// What the window's command line asks for before any window is made.
enum class EarlyAnswer {
    None,     // start the window
    Help,     // print helpText() and exit 0
    Version,  // print versionText() and exit 0
};

// Looks at the arguments after the program name for -h, --help, --help-all,
// -v or --version, which are answered on the terminal before the application
// object connects to a display, so they work on a machine without one. The
// first such argument wins; the value of --home and everything after "--" are
// not options.
EarlyAnswer earlyAnswer(const std::vector<std::string>& args);

// The --help text and the --version text, each ending with a line break.
std::string helpText();
std::string versionText();

}  // namespace tessaro::app
