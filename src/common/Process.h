#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tessaro {

// How a program run ended.
struct ProcessResult {
    bool started = false;   // false: the program could not be started (see output)
    bool timedOut = false;  // it gave no answer within the limit and was killed
    bool signaled = false;  // it was ended by a signal
    int exitStatus = -1;    // its exit status when it ended normally
    int signal = 0;         // the signal that ended it
    std::string output;     // what it wrote to standard error and standard output
    // How much of the input the program took before it ended. A program that
    // ends without reading its whole input has not seen all of it, whatever
    // its exit status says.
    size_t inputRead = 0;
    bool readAllInput = true;
};

// Runs argv[0] (a path; no shell, no PATH search) with argv as its arguments,
// writes input to its standard input and closes it, and collects its output.
// A program that has not ended within the limit is killed with its process
// group.
using ProcessRunner =
    std::function<ProcessResult(const std::vector<std::string>& argv, const std::string& input,
                                std::chrono::milliseconds limit)>;

// The real runner: fork and execv.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit);

}  // namespace tessaro
