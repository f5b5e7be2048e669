#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/Cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    tessaro::cli::TerminalObserver::Display display;
    display.progressLine = isatty(STDERR_FILENO) == 1;
    if (winsize size{};
        display.progressLine && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        display.columns = size.ws_col;
    }
    // Running out of memory unwinds to here, so every file being written is
    // removed unfinished on the way, and the run ends as a refused document.
    try {
        return tessaro::cli::runCli(args, std::cout, std::cerr, display);
    } catch (const std::bad_alloc&) {
        std::cerr << "tessaro-cli: the run needs more memory than is available; it stopped "
                     "without saving or sending anything more\n";
        return 2;
    }
}
