#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/TerminalObserver.h"

namespace tessaro::cli {

// Runs tessaro-cli with the arguments after the program name: parses them,
// opens the working folder's session, runs the command and returns the exit
// status (kExitOk, kExitValuesFailed, kExitEndedEarly or kExitUsage). Listings
// and the saved files go to out; message boxes and diagnostics to err.
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const TerminalObserver::Display& display);

}  // namespace tessaro::cli
