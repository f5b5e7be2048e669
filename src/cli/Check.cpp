#include "cli/Commands.h"

namespace tessaro::cli {

int checkCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
    (void)options;
    (void)out;
    err << "tessaro-cli: check is not ready yet\n";
    return kExitEndedEarly;
}

}  // namespace tessaro::cli
