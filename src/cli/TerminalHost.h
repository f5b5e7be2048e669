#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "burst/Host.h"

namespace tessaro::cli {

// The text with every control character shown as '?', so text that comes
// from page content cannot send escape sequences to a terminal. Line feeds
// and tabs stay when keepLineBreaks is set.
std::string terminalSafe(const std::string& text, bool keepLineBreaks);

// The command line's host of a run. The window's texts are fields set before
// the run; message boxes go to the error stream with each CR shown as a line
// break; the closing question is answered Yes without asking (the program
// ends). On a terminal the status captions become one progress line that is
// rewritten in place; elsewhere they are not printed.
class TerminalHost : public burst::Host {
  public:
    struct Display {
        bool progressLine = false;  // the error stream is a terminal
        int columns = 80;           // its width, for cutting the progress line
        // The least time between two redraws of the progress line; the
        // captions that close a pass are always drawn.
        std::chrono::milliseconds redrawInterval{100};
    };

    TerminalHost(std::ostream& err, Display display);

    void setBody(const std::string& text) { m_body = text; }
    void setNoHeader(bool noHeader) { m_noHeader = noHeader; }
    // Manual mode for the address, or automatic mode without one.
    void setManualAddress(const std::optional<std::string>& address) { m_only = address; }

    // Ends the progress line, so later output starts on a line of its own.
    void finishProgress();
    // How many message boxes the run showed.
    int messagesShown() const { return m_messages; }

    void message(const std::string& text, const std::string& title) override;
    Answer question(const std::string& text, const std::string& title) override;
    void setBusy(bool busy) override;

    std::string subject() override { return m_subject; }
    void setSubject(const std::string& text) override { m_subject = text; }
    std::string body() override { return m_body; }
    bool noHeader() override { return m_noHeader; }
    bool manualMode() override { return m_only.has_value(); }
    std::string chosenAddress() override { return m_only.value_or(std::string()); }
    std::string currentValue() override { return m_currentValue; }
    void setCurrentValue(const std::string& text) override;
    void setStatus(const std::string& caption) override;
    void setDocumentName(const std::string& caption) override { m_documentName = caption; }
    void focusSubject() override;
    void focusAddressList() override;

  private:
    void drawProgress(bool force);
    void clearProgress();

    std::ostream& m_err;
    Display m_display;
    std::string m_subject;
    std::string m_body;
    bool m_noHeader = true;
    std::optional<std::string> m_only;
    std::string m_currentValue;
    std::string m_status;
    std::string m_documentName;
    bool m_progressShown = false;
    std::chrono::steady_clock::time_point m_lastDraw{};
    int m_messages = 0;
};

}  // namespace tessaro::cli
