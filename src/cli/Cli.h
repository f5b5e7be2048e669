#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/TerminalObserver.h"

namespace tessaro::cli {

// Runs tessaro-cli with the arguments after the program name: parses them,
// opens the working folder's session, runs the command and returns the exit
// status (kExitOk, kExitValuesFailed, kExitEndedEarly or kExitUsage). Listings
// and the saved files go to out; message boxes and diagnostics to err.
// With `keep`, the opened source document (its parse and its readers, which
// write no file) is handed there instead of being torn down, so a process
// about to exit can leave without that work. setup reads a password from
// `in` (std::cin when none is given).
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const TerminalObserver::Display& display, std::shared_ptr<void>* keep = nullptr,
           std::istream* in = nullptr);

}  // namespace tessaro::cli
