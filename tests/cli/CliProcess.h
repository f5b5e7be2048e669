#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::testing {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the real tessaro-cli in the folder cwd, with TESSARO_HOME removed from
// the environment so only --home names the working folder. A process ended
// by a signal has the status 128 + the signal.
CliResult runTessaroCli(const std::vector<std::string>& args, const std::filesystem::path& cwd);

}  // namespace tessaro::testing
