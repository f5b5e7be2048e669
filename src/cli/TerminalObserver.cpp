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
    if (m_display.progressLine) {
        drawProgress(true);
    }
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
    std::string line = m_currentValue.empty() ? doing : m_currentValue + ": " + doing;
    if (m_clock.started()) {
        std::string count = burst::progressCount(m_clock.last());
        if (std::optional<std::chrono::seconds> rest = m_clock.remaining(now)) {
            count += ", about " + burst::formatDuration(*rest) + " left";
        }
        line = "[" + count + "] " + line;
    }
    line = terminalSafe(line, false);
    auto width = static_cast<size_t>(m_display.columns > 1 ? m_display.columns - 1 : 1);
    if (line.size() > width) {
        // Cut before a UTF-8 continuation byte, never inside a character.
        while (width > 0 && (static_cast<unsigned char>(line[width]) & 0xC0) == 0x80) {
            --width;
        }
        line.resize(width);
    }
    // Carriage return, the line, then erase what a longer earlier line left.
    m_err << '\r' << line << "\x1b[K";
    m_err.flush();
    m_progressShown = true;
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
