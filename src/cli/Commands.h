#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

#include "burst/Run.h"
#include "cli/Options.h"
#include "cli/TerminalObserver.h"

namespace tessaro::cli {

// The commands of tessaro-cli past the option parser. Each returns the exit
// status; listings go to out, diagnostics to err.

// process, print, preview, values and list on options.file, shown through
// the observer. A process or print run's report is copied to `reported`
// when given.
int documentCommand(const CliOptions& options, std::ostream& out, std::ostream& err,
                    TerminalObserver& observer, std::shared_ptr<void>* keep,
                    burst::RunReport* reported = nullptr);

// Makes a working folder (options.folder, else the resolved one) with a
// sample cover, a default template and a commented tso.ini, for the user
// alone (0700, files 0600); refuses a folder that already holds any of them.
int initCommand(const CliOptions& options, std::ostream& out, std::ostream& err);

// Writes the mail settings given, keeping the stored ones that are not; the
// password (read from `in` with --password-stdin) is stored protected.
int setupCommand(const CliOptions& options, std::istream& in, std::ostream& out, std::ostream& err);

// Tries the stored mail settings and says what works.
int checkCommand(const CliOptions& options, std::ostream& out, std::ostream& err);

// Processes each PDF that arrives in the drop folder options.folder until
// SIGTERM or SIGINT.
int watchCommand(const CliOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tessaro::cli
