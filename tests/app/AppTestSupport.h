#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QString>
#include <QUrl>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/QuorvelForm.h"
#include "app/Seams.h"
#include "burst/Ledger.h"
#include "settings/TestEnv.h"
#include "support/TempDir.h"

// Failed comparisons of texts and lists of texts print the texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace tessaro::app::testing {

// A box the program showed: its text as given (with CR line ends) and title.
struct Box {
    std::string text;
    std::string title;
    bool question = false;
    std::string details;               // a question's unfolding details
    std::string checkBoxText;          // a message's or a choice's check box
    std::vector<std::string> buttons;  // a choice's captions, in order
    int defaultButton = -1;            // a choice's default button
};

// Answers boxes from a script and records every one. A question without a
// scripted answer fails the test and is answered No.
class ScriptedPrompt : public Prompt {
  public:
    void message(const std::string& text, const std::string& title) override;
    Answer question(const std::string& text, const std::string& title) override;
    bool messageWithCheckBox(const std::string& text, const std::string& title,
                             const std::string& checkBoxText) override;
    Answer questionWithDetails(const std::string& text, const std::string& title,
                               const std::string& details) override;
    // A choice is a question: it takes the next of choices (a button's
    // index, -1 for Esc), and its check box the next of ticks.
    int choose(const std::string& text, const std::string& title,
               const std::vector<std::string>& buttons, int defaultButton,
               const std::string& checkBoxText, bool* ticked) override;
    // A text box is a question too (its initial text is kept as the box's
    // details): it takes the next of textAnswers (nullopt: cancelled).
    std::optional<std::string> askText(const std::string& text, const std::string& title,
                                       const std::string& initial) override;
    void setBusy(bool busy) override { busyCalls.push_back(busy); }

    void answer(Answer next) { answers.push_back(next); }
    std::vector<std::string> texts() const;

    std::vector<Box> boxes;
    std::deque<Answer> answers;
    std::deque<int> choices;
    std::deque<std::optional<std::string>> textAnswers;
    // Whether each box with a check box has it ticked when closed; unticked
    // once none are left.
    std::deque<bool> ticks;
    // Runs while each box is up, before it is answered.
    std::function<void(const Box&)> onBox;
    std::vector<bool> busyCalls;
};

// Gives the next scripted path, or cancels when none is left.
class ScriptedFileDialog : public FileDialog {
  public:
    QString getOpenFileName(QWidget* parent, const QString& filter,
                            const QString& defaultSuffix) override;
    QString getSaveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                            const QString& suggestedName) override;

    std::deque<QString> paths;
    int shown = 0;
    QString lastFilter;
    QString lastSuffix;
    // The save dialog's own script and record.
    std::deque<QString> savePaths;
    int saveShown = 0;
    QString lastSaveFilter;
    QString lastSuggestedName;
};

// Finds the programs it is told about and records what it was asked to start.
class ScriptedStarter : public ProcessStarter {
  public:
    QString findExecutable(const QString& name) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;

    std::map<QString, QString> installed;
    bool startSucceeds = true;
    std::vector<QStringList> started;  // program first, then its arguments
};

// A ledger row of a routing value in a state, its message addressed to the
// value and tried once.
burst::LedgerEntry ledgerRow(const std::string& value, const std::string& state,
                             const std::string& messageId = "");

// The SHA-256 of a file, as the ledger keys a document; empty (and the test
// failed) when it cannot be read.
std::string sha256Of(const std::filesystem::path& file);

// Records a run of a document's content in the working folder's ledger, as
// a run that got that far would have left it: the rows in order, each as
// given with its run, place and the document's digest filled in. The run's
// name; empty (and the test failed) when the ledger refused it.
std::string recordRun(const std::filesystem::path& workingFolder, const std::string& sha256,
                      std::vector<burst::LedgerEntry> rows,
                      std::string_view kind = burst::runkind::kProcess);

// A working folder of its own per test (cover document, templates, settings
// file as the test asks), the scripted seams and the main window on top.
class WindowTest : public ::testing::Test {
  protected:
    WindowTest();
    ~WindowTest() override;

    // Templates/Default.txt with the given text, and further template files.
    void writeTemplates(
        const std::string& defaultText = "SUBJECT:Monthly statement\r\nDear customer,\r\n");
    void writeSettings(const std::string& text);
    // A PDF in the test folder with one page per line of text.
    std::filesystem::path writeDocument(const std::string& name,
                                        const std::vector<std::string>& pages);

    // Makes the window once, without showing it.
    QuorvelForm& create();
    // Makes the window (once) and runs its start-up.
    QuorvelForm& start();
    QuorvelForm& form() { return *m_form; }
    // Opens the file through the Open command and the scripted dialog.
    void openThroughDialog(const std::filesystem::path& path);
    // Turns the event loop until the run that works has ended and its
    // closing question was answered; false when it is still working after a
    // minute.
    bool waitForRun();

    template <class W>
    W* find(const char* name) {
        W* widget = m_form->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Every item of the two enabling tables, and in the no-document state the
    // labels, lists and marks that the reset gives back.
    void expectState(bool documentOpen);
    QAction* action(const char* name);
    QAction* toolbarButton(const QString& key);

    tessaro::testing::TempDir m_dir;
    std::filesystem::path m_home;
    std::filesystem::path m_outbox;
    // Whether the window's runs write every message to m_outbox (as set when
    // the window is made) instead of handing it to the mail channel.
    bool m_useOutbox = true;
    settings::testing::ScopedKeyFile m_keyFile;
    ScriptedPrompt m_prompt;
    ScriptedFileDialog m_dialog;
    ScriptedStarter m_starter;
    std::vector<QUrl> m_openedUrls;
    int m_quitCalls = 0;
    Seams m_seams;
    std::unique_ptr<QuorvelForm> m_form;
};

}  // namespace tessaro::app::testing
