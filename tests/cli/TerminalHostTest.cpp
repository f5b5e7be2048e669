/*
 * Checks what TerminalHost writes by giving it a string stream in place of the error stream and
 * comparing the exact bytes, control sequences included. Messages become plain lines, while status
 * captions share one line that is redrawn in place, and only if the Display asks for it. The tests
 * passing {} use the default Display, which draws no captions.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/TerminalHost.h"
#include "common/AppInfo.h"

namespace tessaro::cli {
namespace {

// A Display for a terminal of the given width. The zero interval lets successive captions be drawn
// without waiting, so the expected output doesn't hang on timing.
TerminalHost::Display terminal(int columns) {
    TerminalHost::Display display;
    display.progressLine = true;
    display.columns = columns;
    display.redrawInterval = std::chrono::milliseconds(0);
    return display;
}

TEST(TerminalHost, ShowsABoxWithEachCarriageReturnAsALineBreak) {
    std::ostringstream err;
    TerminalHost host(err, {});
    // A box titled appTitle() prints its text alone; another title comes first on a line of its
    // own with a colon. The doubled carriage return gives an empty line.
    host.message("Tessaro Mail Error:\rPlease check\r\rfor: a@b.org", appTitle());
    host.message("one\rtwo", "Missing Directory/File Error");
    EXPECT_EQ(err.str(),
              "Tessaro Mail Error:\nPlease check\n\nfor: a@b.org\n"
              "Missing Directory/File Error:\none\ntwo\n");
    EXPECT_EQ(host.messagesShown(), 2);
}

TEST(TerminalHost, NeverPassesAnEscapeSequenceFromPageTextToTheTerminal) {
    std::ostringstream err;
    TerminalHost host(err, {});
    // ESC, BEL and DEL each turn into "?", which leaves the rest of the title-setting sequence as
    // harmless text; the tab survives. With false as second argument, terminalSafe replaces line
    // breaks and tabs too.
    host.message("Cannot mail \x1b]0;owned\x07x@y.org\r\tnext\x7f", appTitle());
    EXPECT_EQ(err.str(), "Cannot mail ?]0;owned?x@y.org\n\tnext?\n");
    EXPECT_EQ(terminalSafe("a\nb\tc\x1b", false), "a?b?c?");
}

TEST(TerminalHost, AnswersTheClosingQuestionYesWithoutPrinting) {
    std::ostringstream err;
    TerminalHost host(err, {});
    EXPECT_EQ(
        host.question("Your Processing has been Completed.\rWould you like to Exit?", appTitle()),
        Answer::Yes);
    EXPECT_EQ(err.str(), "");
}

TEST(TerminalHost, PrintsNoCaptionsWhenNotOnATerminal) {
    std::ostringstream err;
    TerminalHost host(err, {});
    host.setStatus("Search ... ");
    host.setStatus("Total found: 3");
    host.finishProgress();
    EXPECT_EQ(err.str(), "");
}

TEST(TerminalHost, RewritesOneProgressLineAndClearsItBeforeABox) {
    std::ostringstream err;
    TerminalHost host(err, terminal(20));
    host.setCurrentValue("anna@example.org");
    host.setStatus("# 12 found in page 400");
    host.setCurrentValue("b\r@x");
    host.setStatus("Total found: 1");
    host.message("Boom", appTitle());
    host.finishProgress();  // nothing left to clear
    EXPECT_EQ(err.str(),
              "\ranna@example.org: #\x1b[K"  // cut to the width less one
              "\rb?@x: Total found: \x1b[K"  // control characters never reach the terminal
              "\r\x1b[K"
              "Boom\n");
}

TEST(TerminalHost, ThrottlesRedrawsButAlwaysDrawsTheClosingCaption) {
    std::ostringstream err;
    TerminalHost::Display display = terminal(80);
    // No redraw falls due within an hour, so the second caption is dropped, yet the closing one
    // still appears.
    display.redrawInterval = std::chrono::hours(1);
    TerminalHost host(err, display);
    host.setStatus("Search ... ");
    host.setStatus("# 1 found in page 1");
    host.setStatus("Not found in the document");
    EXPECT_EQ(err.str(), "\rSearch ... \x1b[K\rNot found in the document\x1b[K");
}

TEST(TerminalHost, ReadsTheWindowTextsItWasGiven) {
    std::ostringstream err;
    TerminalHost host(err, {});
    // Before anything is set, the header is off and manual mode too; setting an address is what
    // turns manual mode on.
    EXPECT_TRUE(host.noHeader());
    EXPECT_FALSE(host.manualMode());
    host.setManualAddress(std::string("a@b.org"));
    host.setNoHeader(false);
    host.setSubject("S");
    host.setBody("B\r\n");
    EXPECT_TRUE(host.manualMode());
    EXPECT_EQ(host.chosenAddress(), "a@b.org");
    EXPECT_FALSE(host.noHeader());
    EXPECT_EQ(host.subject(), "S");
    EXPECT_EQ(host.body(), "B\r\n");
}

}  // namespace
}  // namespace tessaro::cli
