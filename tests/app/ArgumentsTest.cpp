/*
 * Checks how --help and --version are found on the command line and answered before any window
 * system is needed. The first test gives argument lists straight to earlyAnswer(). The second
 * starts the built program through runWithoutDisplay() and compares its output with helpText() and
 * versionText().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/Arguments.h"
#include "common/Process.h"

namespace tessaro::app {
namespace {

TEST(Arguments, HelpAndVersionAreFoundAmongTheOptionsButNotInValues) {
    struct Case {
        std::vector<std::string> args;
        EarlyAnswer answer;
    };
    // An option that takes a value uses up the next argument: "--home /srv/tessaro" is passed over
    // and the later --version still counts, while in "--home --help" the second word is a folder.
    const Case cases[] = {
        {{}, EarlyAnswer::None},
        {{"statements.pdf"}, EarlyAnswer::None},
        {{"--help"}, EarlyAnswer::Help},
        {{"-h"}, EarlyAnswer::Help},
        {{"--help-all"}, EarlyAnswer::Help},
        {{"--version"}, EarlyAnswer::Version},
        {{"-v"}, EarlyAnswer::Version},
        {{"--home", "/srv/tessaro", "statements.pdf", "--version"}, EarlyAnswer::Version},
        {{"-platform", "offscreen", "--help"}, EarlyAnswer::Help},
        {{"--version", "--help"}, EarlyAnswer::Version},
        // A working folder named like an option, and a file after "--".
        {{"--home", "--help", "statements.pdf"}, EarlyAnswer::None},
        {{"--", "--version"}, EarlyAnswer::None},
        {{"--home=/srv/tessaro"}, EarlyAnswer::None},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(earlyAnswer(c.args), c.answer) << shown;
    }
}

// The real program, started as on a server or over ssh: no X display, no
// Wayland, no platform chosen. Making the application object would abort.
ProcessResult runWithoutDisplay(const std::string& arg) {
    // env gives way to the program it starts, so the exit status or signal seen here is the
    // program's own.
    return runProcess({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                       "QT_QPA_PLATFORM", TESSARO_APP_PATH, arg},
                      "", std::chrono::minutes(2));
}

TEST(Arguments, HelpAndVersionPrintAndSucceedWithoutADisplay) {
    const ProcessResult help = runWithoutDisplay("--help");
    EXPECT_FALSE(help.signaled) << help.signal;
    EXPECT_EQ(help.exitStatus, 0) << help.output;
    EXPECT_EQ(help.output, helpText());

    const ProcessResult version = runWithoutDisplay("--version");
    EXPECT_EQ(version.exitStatus, 0) << version.output;
    EXPECT_EQ(version.output, versionText());
    // Searching back from position 0 can match at the very start only, which makes this a test of
    // the prefix.
    EXPECT_EQ(version.output.rfind("tessaro 2.", 0), 0u) << version.output;
}

}  // namespace
}  // namespace tessaro::app
