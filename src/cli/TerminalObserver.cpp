#include "cli/TerminalObserver.h"

#include <utility>

#include "common/AppInfo.h"
#include "common/Text.h"

namespace tessaro::cli {
namespace {

// Captions that close a pass: always drawn, whatever the redraw interval.
bool isClosingCaption(const std::string& caption) {
    return caption.rfind("Total found: ", 0) == 0 || caption == "Not found in the document";
}

// A wait the run is in ("Waiting 25 s: the server asked us to slow down
// (450 4.7.1 ...)"): its reason and the server's reply are what the line is for.
bool isWait(const std::string& activity) {
    return activity.rfind("Waiting ", 0) == 0;
}

// The line cut to `width` bytes, never inside a UTF-8 character.
std::string cutTo(std::string line, size_t width) {
    if (line.size() > width) {
        while (width > 0 && (static_cast<unsigned char>(line[width]) & 0xC0) == 0x80) {
            --width;
        }
        line.resize(width);
    }
    return line;
}

}  // namespace

TerminalObserver::TerminalObserver(std::ostream& err, Display display)
    : m_err(err), m_display(std::move(display)), m_clock(m_display.now()) {}

void TerminalObserver::message(const std::string& text, const std::string& title) {
    clearProgress();
    if (!title.empty() && title != appTitle()) {
        m_err << terminalSafe(crToNewline(title), true) << ":\n";
    }
    m_err << terminalSafe(crToNewline(text), true) << "\n";
    m_err.flush();
    ++m_messages;
}

void TerminalObserver::show(const burst::RunMessage& shown) {
    message(burst::messageText(shown), appTitle());
    if (std::holds_alternative<burst::message::NoSubject>(shown)) {
        m_err << "tessaro-cli: give the subject with --subject TEXT or a template with a "
                 "SUBJECT: line\n";
    } else if (std::holds_alternative<burst::message::NoAddressChosen>(shown)) {
        m_err << "tessaro-cli: give the address with --only ADDRESS (see the list command)\n";
    }
}

void TerminalObserver::valueStarted(const std::string& value) {
    m_currentValue = value;
}

void TerminalObserver::status(const std::string& caption) {
    m_status = caption;
    if (m_display.progressLine) {
        drawProgress(isClosingCaption(caption));
    }
}

void TerminalObserver::activity(const std::string& text) {
    m_activity = text;
    if (!m_display.progressLine) {
        return;
    }
    // A wait too long for the line even without the recipient goes whole
    // on a line of its own, so the server's reply is never cut off; the
    // progress line below keeps what fits of it.
    if (isWait(text) && terminalSafe(lead(m_display.now()) + text, false).size() > lineWidth()) {
        clearProgress();
        m_err << terminalSafe(text, false) << '\n';
    }
    drawProgress(true);
}

void TerminalObserver::progress(const burst::RunProgress& progress) {
    m_clock.update(progress, m_display.now());
    if (m_display.progressLine) {
        // Each value done is drawn; the scan's pages as the interval allows.
        drawProgress(progress.phase == burst::RunProgress::Phase::Values);
    }
}

void TerminalObserver::finishProgress() {
    clearProgress();
}

void TerminalObserver::drawProgress(bool force) {
    auto now = m_display.now();
    if (!force && m_progressShown && now - m_lastDraw < m_display.redrawInterval) {
        return;
    }
    m_lastDraw = now;
    const std::string& doing = m_activity.empty() ? m_status : m_activity;
    const std::string counts = lead(now);
    std::string line = terminalSafe(
        counts + (m_currentValue.empty() ? doing : m_currentValue + ": " + doing), false);
    // During a wait the recipient gives way to the reason and the reply.
    if (isWait(doing) && line.size() > lineWidth()) {
        line = terminalSafe(counts + doing, false);
    }
    line = cutTo(std::move(line), lineWidth());
    // Carriage return, the line, then erase what a longer earlier line left.
    m_err << '\r' << line << "\x1b[K";
    m_err.flush();
    m_progressShown = true;
}

std::string TerminalObserver::lead(std::chrono::steady_clock::time_point now) const {
    if (!m_clock.started()) {
        return {};
    }
    std::string count = burst::progressCount(m_clock.last());
    if (std::optional<std::chrono::seconds> rest = m_clock.remaining(now)) {
        count += ", about " + burst::formatDuration(*rest) + " left";
    }
    return "[" + count + "] ";
}

size_t TerminalObserver::lineWidth() const {
    // One column less than the terminal's, so the cursor never wraps.
    return static_cast<size_t>(m_display.columns > 1 ? m_display.columns - 1 : 1);
}

void TerminalObserver::clearProgress() {
    if (m_progressShown) {
        m_err << "\r\x1b[K";
        m_err.flush();
        m_progressShown = false;
    }
}

burst::ResumeDecision TerminalObserver::ask(const burst::RunQuestion& question) {
    clearProgress();
    m_err << "tessaro-cli: earlier runs of " << terminalSafe(question.document, false)
          << " (the latest " << terminalSafe(question.lastRun, false)
          << ") reached some of its recipients: " << question.sent << " sent, " << question.failed
          << " failed, " << question.neverTried << " never tried, " << question.inDoubt
          << " in doubt.\n";
    for (const std::string& value : question.inDoubtValues) {
        m_err << "  in doubt: " << terminalSafe(value, false) << '\n';
    }
    m_err << "Give --resume to send only to the recipients no run has delivered (add "
             "--resend-in-doubt to send those in doubt again with the same Message-ID), or "
             "--all to send to everyone again. Nothing was done.\n";
    return burst::ResumeAnswer::Cancel;
}

}  // namespace tessaro::cli
