#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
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
    return tessaro::cli::runCli(args, std::cout, std::cerr, display);
}
