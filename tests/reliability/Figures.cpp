/*
 * Turns a result into a tab-separated line appended to a file named by the environment, and reads
 * integer settings from there too, treating an empty variable as unset.
 */
#include "Figures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tessaro::reliability {

void recordFigure(const Figure& figure) {
    const char* file = std::getenv("TESSARO_RELIABILITY_FIGURES");
    if (file == nullptr || *file == '\0') {
        return;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", figure.seconds);
    // Peak memory is written in whole megabytes, rounded down: 2047 KB becomes 1.
    const std::string line = figure.group + "\t" + figure.name + "\t" +
                             std::to_string(figure.tried) + "\t" + std::to_string(figure.survived) +
                             "\t" + std::to_string(figure.lost) + "\t" + seconds + "\t" +
                             std::to_string(figure.peakRssKb / 1024) + "\t" + figure.note + "\n";
    // O_APPEND places each write at the file's current end, so earlier rows are kept.
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

int envNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    // Text that doesn't start with a number gives 0, not the fallback; "12x" gives 12.
    return std::atoi(text);
}

}  // namespace tessaro::reliability
