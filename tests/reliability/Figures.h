#pragma once

#include <string>

namespace tessaro::reliability {

// One row of the suite's figures: a group of cases, how many were tried,
// survived, and files lost or corrupted, with the wall time and peak memory
// of the costliest child. Appended (one write, so parallel tests do not mix)
// to the file named by $TESSARO_RELIABILITY_FIGURES when it is set.
struct Figure {
    std::string group;
    std::string name;
    int tried = 0;
    int survived = 0;
    int lost = 0;
    double seconds = 0;
    long peakRssKb = 0;
    std::string note;
};
void recordFigure(const Figure& figure);

// An integer from the environment, or the fallback.
int envNumber(const char* name, int fallback);

}  // namespace tessaro::reliability
