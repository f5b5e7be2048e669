#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "burst/Progress.h"
#include "burst/Run.h"
#include "common/Text.h"

namespace tessaro::cli {

// Text from page content goes to the terminal through terminalSafe, so it
// cannot send escape sequences.
using tessaro::terminalSafe;

// How the command line shows a run. Message boxes go to the error stream
// with each CR shown as a line break, and the hints a window gives by moving
// the focus become a line saying which option to give. On a terminal the
// status captions become one progress line that is rewritten in place,
// led by how far the run is ("[22 of 500, about 3:10 left] "); elsewhere
// they are not printed. While the run waits, the line keeps the reason and
// the server's reply in view: the recipient is left out when they do not fit
// beside it, and a wait too long for the line is also printed whole above it.
class TerminalObserver : public burst::RunObserver {
  public:
    struct Display {
        bool progressLine = false;  // the error stream is a terminal
        int columns = 80;           // its width, for cutting the progress line
        // The least time between two redraws of the progress line; the
        // captions that close a pass are always drawn.
        std::chrono::milliseconds redrawInterval{100};
        // The clock of the redraws and of the estimate.
        std::function<std::chrono::steady_clock::time_point()> now = [] {
            return std::chrono::steady_clock::now();
        };
    };

    TerminalObserver(std::ostream& err, Display display);

    // A box: its title (unless it is the application title) and its text.
    void message(const std::string& text, const std::string& title);
    // Ends the progress line, so later output starts on a line of its own.
    void finishProgress();
    // How many message boxes the run showed.
    int messagesShown() const { return m_messages; }

    void show(const burst::RunMessage& message) override;
    void status(const std::string& caption) override;
    // What the run is doing takes the caption's place in the progress line
    // from then on.
    void activity(const std::string& text) override;
    void valueStarted(const std::string& value) override;
    void progress(const burst::RunProgress& progress) override;
    // The command line asks nothing: it says which option makes the choice,
    // and the run changes nothing.
    burst::ResumeDecision ask(const burst::RunQuestion& question) override;

  private:
    void drawProgress(bool force);
    void clearProgress();
    // "[22 of 500, about 3:10 left] ", or nothing before the first progress.
    std::string lead(std::chrono::steady_clock::time_point now) const;
    size_t lineWidth() const;

    std::ostream& m_err;
    Display m_display;
    std::string m_currentValue;
    std::string m_status;
    std::string m_activity;
    burst::ProgressClock m_clock;
    bool m_progressShown = false;
    std::chrono::steady_clock::time_point m_lastDraw{};
    int m_messages = 0;
};

}  // namespace tessaro::cli
