/*
 * Feeds a TerminalObserver the calls a run makes and compares the exact bytes it writes to a
 * string stream standing in for the terminal. A message box is printed as plain lines whatever the
 * display, while captions, activities, counts and waits share one progress line that is drawn only
 * when the display asks for it. Each redraw starts with a carriage return and ends with the
 * erase-to-end-of-line sequence, so the tests find the current line after the last carriage
 * return. Time comes from a clock the test supplies, which makes the estimates exact.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "burst/FileStem.h"
#include "cli/TerminalObserver.h"
#include "common/AppInfo.h"

namespace tessaro::cli {
namespace {

// A display with the progress line on and no pause between redraws, so that a test sees each
// change drawn. Tests that pass {} instead get a display that draws no progress line.
TerminalObserver::Display terminal(int columns) {
    TerminalObserver::Display display;
    display.progressLine = true;
    display.columns = columns;
    display.redrawInterval = std::chrono::milliseconds(0);
    return display;
}

// Two carriage returns in a row give an empty line. A title other than appTitle() is printed in
// front of the text with a colon, while appTitle() itself is left out.
TEST(TerminalObserver, ShowsABoxWithEachCarriageReturnAsALineBreak) {
    std::ostringstream err;
    TerminalObserver host(err, {});
    host.message("Tessaro Mail Error:\rPlease check\r\rfor: a@b.org", appTitle());
    host.message("one\rtwo", "Missing Directory/File Error");
    EXPECT_EQ(err.str(),
              "Tessaro Mail Error:\nPlease check\n\nfor: a@b.org\n"
              "Missing Directory/File Error:\none\ntwo\n");
    EXPECT_EQ(host.messagesShown(), 2);
}

// Each control character becomes one question mark, so the rest of a sequence stays as harmless
// text: ESC ]0; turns into ?]0;. A message keeps its line breaks and tabs; terminalSafe with false
// replaces those too.
TEST(TerminalObserver, NeverPassesAnEscapeSequenceFromPageTextToTheTerminal) {
    std::ostringstream err;
    TerminalObserver host(err, {});
    host.message("Cannot mail \x1b]0;owned\x07x@y.org\r\tnext\x7f", appTitle());
    EXPECT_EQ(err.str(), "Cannot mail ?]0;owned?x@y.org\n\tnext?\n");
    EXPECT_EQ(terminalSafe("a\nb\tc\x1b", false), "a?b?c?");
}

// The box of a value whose file name is refused quotes the value and the
// cause: each shows a bidi control and a C1 control escaped, and nowhere raw.
TEST(TerminalObserver, ShowsBidiAndC1ControlsOfAValueEscapedOnly) {
    // The literal is split because a hex escape takes in as many hex digits as follow: joined,
    // \xae would swallow the f and d of "fdp".
    const std::string value =
        "anna\xe2\x80\xae"
        "fdp\xc2\x9b@example.org";
    burst::message::ValueFailed failed;
    failed.value = value;
    // The cause is worked out from the same value, so the box quotes the characters twice, once as
    // the value and once in the error text. The raw forms must be missing from both.
    failed.error = Error{burst::ValueErrc::NameRefused,
                         burst::stemProblem(burst::fileStemOf(value)).value_or("")};
    std::ostringstream err;
    TerminalObserver host(err, {});
    host.show(failed);
    const std::string shown = err.str();
    EXPECT_NE(shown.find("\"anna<U+202E>fdp<U+009B>@example.org\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << shown;
    EXPECT_EQ(burst::messageText(failed).find("\xe2\x80\xae"), std::string::npos)
        << "the window's box has the same text";
}

// The hint is a line of its own behind the program's name and is not counted: two messages with
// their hints leave messagesShown() at 2.
TEST(TerminalObserver, ShowsARunsMessageAndTheOptionThatWouldHaveAvoidedIt) {
    std::ostringstream err;
    TerminalObserver host(err, {});
    host.show(burst::message::NoSubject{});
    host.show(burst::message::NoAddressChosen{});
    EXPECT_EQ(err.str(),
              "Please Enter a Subject Heading before Processing\n"
              "tessaro-cli: give the subject with --subject TEXT or a template with a SUBJECT: "
              "line\n"
              "Please Select an email address or type an email\n"
              "tessaro-cli: give the address with --only ADDRESS (see the list command)\n");
    EXPECT_EQ(host.messagesShown(), 2);
}

// What the run is doing takes the caption's place, and a wait the run is in
// counts into the time left.
TEST(TerminalObserver, SaysWhatTheRunIsDoingAndCountsTheWaitIntoTheTimeLeft) {
    std::ostringstream err;
    auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
    // At 200 columns nothing is cut, so the whole reply can be compared.
    TerminalObserver::Display display = terminal(200);
    // The clock is captured by reference: moving now forward moves the observer's time.
    display.now = [&now] { return now; };
    TerminalObserver host(err, display);
    host.progress({burst::RunProgress::Phase::Values, 0, 4});
    host.valueStarted("anna@example.org");
    host.status("Search ... ");
    host.activity("Sending 1 of 4");
    now += std::chrono::seconds(2);
    host.progress({burst::RunProgress::Phase::Values, 1, 4});
    host.valueStarted("bob@example.org");
    host.activity(
        "Waiting 60 s: the server asked us to slow down (450 4.7.1 Error: too much mail)");
    // The fourth member is the length of the wait, counted from this call. Twenty seconds later 40
    // of the 60 are left, and the estimate is 3 x 22 + 40 = 106 s, shown as 1:46.
    host.progress({burst::RunProgress::Phase::Values, 1, 4, std::chrono::seconds(60)});
    now += std::chrono::seconds(20);
    host.status("Total found: 1");  // a caption no longer hides what the run does
    const std::string shown = err.str();
    const std::string last = shown.substr(shown.rfind('\r'));
    // The pace so far (22 s a recipient) for the three left, plus 40 s of the wait.
    EXPECT_EQ(last,
              "\r[1 of 4, about 1:46 left] bob@example.org: Waiting 60 s: the server asked "
              "us to slow down (450 4.7.1 Error: too much mail)\x1b[K");
    EXPECT_NE(shown.find("anna@example.org: Sending 1 of 4"), std::string::npos) << shown;
}

// At 80 columns a wait keeps its reason and the server's reply in view: the
// recipient gives way to them, and a reply too long for the line is printed
// whole on a line of its own.
TEST(TerminalObserver, AWaitKeepsItsReasonAndTheServersReplyInView) {
    struct Case {
        std::string name;
        std::string wait;
        bool ownLine;
    };
    const std::vector<Case> cases = {
        {"fits without the recipient",
         "Waiting 5 s: the server asked us to slow down (421 4.7.0 Later)", false},
        {"too long even so",
         "Waiting 5 s: the server asked us to slow down (450 4.7.1 Error: too much mail from "
         "127.0.0.1)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream err;
        TerminalObserver::Display display = terminal(80);
        // The clock stands still, and the expected prefix is a bare "[3 of 8]" without a time
        // left.
        const auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
        display.now = [now] { return now; };
        TerminalObserver host(err, display);
        host.progress({burst::RunProgress::Phase::Values, 3, 8});
        host.valueStarted("dan.berg3@example.org");
        host.activity("Sending 4 of 8");
        host.activity(c.wait);
        const std::string shown = err.str();
        const std::string last = shown.substr(shown.rfind('\r'));
        EXPECT_EQ(last.find("dan.berg3"), std::string::npos) << last;
        // The carriage return and the erase sequence take four bytes but no columns, so they are
        // added to the 79 visible characters allowed.
        EXPECT_LE(last.size(), std::string("\r\x1b[K").size() + 79) << last;
        // A reply that does not fit is only asked to show its beginning here, up to the server's
        // code; the full text is looked for on its own line below.
        const std::string kept =
            c.ownLine ? "Waiting 5 s: the server asked us to slow down (450" : "[3 of 8] " + c.wait;
        EXPECT_NE(last.find(kept), std::string::npos) << last;
        // Compared as two booleans, so the test also fails when a wait that fits is printed a
        // second time on a line of its own.
        EXPECT_EQ(shown.find(c.wait + "\n") != std::string::npos, c.ownLine) << shown;
        // The wait over, the recipient is back.
        host.activity("Sending 4 of 8");
        EXPECT_NE(err.str().rfind("dan.berg3@example.org: Sending 4 of 8"), std::string::npos);
    }
}

// With no progress line ever drawn, finishProgress() has nothing to erase and must not write even
// the clearing sequence.
TEST(TerminalObserver, PrintsNoCaptionsWhenNotOnATerminal) {
    std::ostringstream err;
    TerminalObserver host(err, {});
    host.status("Search ... ");
    host.status("Total found: 3");
    host.finishProgress();
    EXPECT_EQ(err.str(), "");
}

TEST(TerminalObserver, RewritesOneProgressLineAndClearsItBeforeABox) {
    std::ostringstream err;
    TerminalObserver host(err, terminal(20));
    host.valueStarted("anna@example.org");
    host.status("# 12 found in page 400");
    host.valueStarted("b\r@x");
    host.status("Total found: 1");
    host.message("Boom", appTitle());
    host.finishProgress();  // nothing left to clear
    EXPECT_EQ(err.str(),
              "\ranna@example.org: #\x1b[K"  // cut to the width less one
              "\rb?@x: Total found: \x1b[K"  // control characters never reach the terminal
              "\r\x1b[K"
              "Boom\n");
}

TEST(TerminalObserver, ThrottlesRedrawsButAlwaysDrawsTheClosingCaption) {
    std::ostringstream err;
    TerminalObserver::Display display = terminal(80);
    // With an hour between redraws the first caption is drawn and the second is dropped. The third
    // says how the search ended, so it is drawn although the hour is not over.
    display.redrawInterval = std::chrono::hours(1);
    TerminalObserver host(err, display);
    host.status("Search ... ");
    host.status("# 1 found in page 1");
    host.status("Not found in the document");
    EXPECT_EQ(err.str(), "\rSearch ... \x1b[K\rNot found in the document\x1b[K");
}

// A progress call redraws the line with the last caption kept, even when the phase changes from
// pages to values. The time left appears only between the ends: with 0 of 3 done there is no pace
// yet, and with 3 of 3 nothing is left to wait for.
TEST(TerminalObserver, LeadsTheProgressLineWithTheCountsAndTheTimeLeft) {
    using namespace std::chrono_literals;
    std::ostringstream err;
    auto now = std::chrono::steady_clock::time_point{};
    TerminalObserver::Display display = terminal(80);
    display.now = [&now] { return now; };
    TerminalObserver host(err, display);
    host.progress({burst::RunProgress::Phase::Scan, 1, 4});
    host.status("Total found: 3");
    host.progress({burst::RunProgress::Phase::Values, 0, 3});
    host.valueStarted("anna@example.org");
    host.status("Search ... ");
    now += 10s;
    // A third of the values in ten seconds: twenty seconds to go.
    host.progress({burst::RunProgress::Phase::Values, 1, 3});
    host.progress({burst::RunProgress::Phase::Values, 3, 3});
    EXPECT_EQ(err.str(),
              "\r[page 1 of 4] \x1b[K"
              "\r[page 1 of 4] Total found: 3\x1b[K"
              "\r[0 of 3] Total found: 3\x1b[K"
              "\r[0 of 3] anna@example.org: Search ... \x1b[K"
              "\r[1 of 3, about 0:20 left] anna@example.org: Search ... \x1b[K"
              "\r[3 of 3] anna@example.org: Search ... \x1b[K");

    // Not on a terminal: nothing of it.
    std::ostringstream plain;
    TerminalObserver quiet(plain, {});
    quiet.progress({burst::RunProgress::Phase::Values, 1, 3});
    quiet.status("Search ... ");
    quiet.finishProgress();
    EXPECT_EQ(plain.str(), "");
}

}  // namespace
}  // namespace tessaro::cli
