#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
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
        std::shared_ptr<void> source;
        const int status = tessaro::cli::runCli(args, std::cout, std::cerr, display, &source);
        if (source) {
            // Every file the run wrote is closed by now; what is left is the
            // source's parse, which only reads. Tearing it down takes a
            // noticeable time on a large document, so the process leaves
            // without it once its output is flushed.
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            std::_Exit(status);
        }
        return status;
    } catch (const std::bad_alloc&) {
        std::cerr << "tessaro-cli: the run needs more memory than is available; it stopped "
                     "without saving or sending anything more\n";
        return 2;
    }
}
