#include "AppTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolBar>

#include <chrono>

#include "burst/Csv.h"
#include "support/PdfGen.h"

namespace tessaro::app::testing {

namespace {

// One QApplication for the whole test binary, made before the first test.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // are static and not locals that end with SetUp.
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    // Destroys the application while the test program is still running, not during the teardown of
    // static objects.
    void TearDown() override { m_app.reset(); }

  private:
    std::unique_ptr<QApplication> m_app;
};

// The initializer does the work: it registers the environment before main starts the tests. Google
// Test takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void ScriptedPrompt::message(const std::string& text, const std::string& title) {
    // The box is recorded before onBox is called, so the hook finds it as the last entry of boxes.
    // The other box methods keep the same order.
    boxes.push_back({text, title, false, "", "", {}, -1});
    if (onBox) {
        onBox(boxes.back());
    }
}

Answer ScriptedPrompt::question(const std::string& text, const std::string& title) {
    // Goes through questionWithDetails, so both kinds of question draw on the same answers queue
    // and a plain one is recorded with empty details.
    return questionWithDetails(text, title, "");
}

bool ScriptedPrompt::messageWithCheckBox(const std::string& text, const std::string& title,
                                         const std::string& checkBoxText) {
    boxes.push_back({text, title, false, "", checkBoxText, {}, -1});
    if (onBox) {
        onBox(boxes.back());
    }
    // An empty queue simply means the box stays unticked. This differs from the questions below,
    // where running out of answers fails the test.
    if (ticks.empty()) {
        return false;
    }
    const bool ticked = ticks.front();
    ticks.pop_front();
    return ticked;
}

Answer ScriptedPrompt::questionWithDetails(const std::string& text, const std::string& title,
                                           const std::string& details) {
    boxes.push_back({text, title, true, details, "", {}, -1});
    if (onBox) {
        onBox(boxes.back());
    }
    // Looked at after onBox has run, so the hook may still queue the answer. With none left the
    // test is marked as failed, and No is returned so that the code under test can go on.
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected question: " << text;
        return Answer::No;
    }
    const Answer next = answers.front();
    answers.pop_front();
    return next;
}

int ScriptedPrompt::choose(const std::string& text, const std::string& title,
                           const std::vector<std::string>& buttons, int defaultButton,
                           const std::string& checkBoxText, bool* ticked) {
    boxes.push_back({text, title, true, "", checkBoxText, buttons, defaultButton});
    if (onBox) {
        onBox(boxes.back());
    }
    bool tick = false;
    // A tick is taken from the queue only when this choice offers a check box; otherwise it stays
    // there for a later box.
    if (!checkBoxText.empty() && !ticks.empty()) {
        tick = ticks.front();
        ticks.pop_front();
    }
    // Stored before the choices are looked at, so the caller gets a defined value even when the
    // choice itself fails.
    if (ticked != nullptr) {
        *ticked = tick;
    }
    // An unplanned choice fails the test and returns -1, which is no index into buttons.
    if (choices.empty()) {
        ADD_FAILURE() << "unexpected choice: " << text;
        return -1;
    }
    const int next = choices.front();
    choices.pop_front();
    return next;
}

std::optional<std::string> ScriptedPrompt::askText(const std::string& text,
                                                   const std::string& title,
                                                   const std::string& initial) {
    // The initial text is recorded in the place where questionWithDetails puts its details, so a
    // test reads both from the same field.
    boxes.push_back({text, title, true, initial, "", {}, -1});
    if (onBox) {
        onBox(boxes.back());
    }
    if (textAnswers.empty()) {
        ADD_FAILURE() << "unexpected text box: " << text;
        return std::nullopt;
    }
    std::optional<std::string> next = textAnswers.front();
    textAnswers.pop_front();
    return next;
}

std::vector<std::string> ScriptedPrompt::texts() const {
    std::vector<std::string> all;
    for (const Box& box : boxes) {
        all.push_back(box.text);
    }
    return all;
}

QString ScriptedFileDialog::getOpenFileName(QWidget*, const QString& filter,
                                            const QString& defaultSuffix) {
    ++shown;
    lastFilter = filter;
    lastSuffix = defaultSuffix;
    // An empty queue acts as a cancelled dialog and is no test failure. The call is counted and
    // its filter kept either way.
    if (paths.empty()) {
        return {};
    }
    QString next = paths.front();
    paths.pop_front();
    return next;
}

// Save dialogs have their own queue, counter and filter, so a test can script an open and a save
// side by side.
QString ScriptedFileDialog::getSaveFileName(QWidget*, const QString& filter, const QString&,
                                            const QString& suggestedName) {
    ++saveShown;
    lastSaveFilter = filter;
    lastSuggestedName = suggestedName;
    if (savePaths.empty()) {
        return {};
    }
    QString next = savePaths.front();
    savePaths.pop_front();
    return next;
}

QString ScriptedStarter::findExecutable(const QString& name) {
    // A program missing from installed gives an empty string, the same answer Qt's own search
    // gives when it finds nothing.
    auto found = installed.find(name);
    return found == installed.end() ? QString() : found->second;
}

bool ScriptedStarter::startDetached(const QString& program, const QStringList& arguments) {
    // The attempt is recorded even when startSucceeds is false, so a test can check the command
    // line of a failed start. The program comes first, then its arguments.
    started.push_back(QStringList{program} + arguments);
    return startSucceeds;
}

burst::LedgerEntry ledgerRow(const std::string& value, const std::string& state,
                             const std::string& messageId) {
    burst::LedgerEntry entry;
    entry.value = value;
    // The value doubles as the address, which is enough for rows that are told apart by their
    // value.
    entry.addresses = value;
    entry.state = state;
    entry.messageId = messageId;
    entry.attempts = 1;
    return entry;
}

// A file that cannot be hashed fails the test here and gives an empty string.
std::string sha256Of(const std::filesystem::path& file) {
    const Result<std::string> sha256 = burst::hashFile(file);
    if (!sha256) {
        ADD_FAILURE() << sha256.error().message;
        return {};
    }
    return *sha256;
}

// Writes a finished run straight into the ledger, so a test can start with a history without
// sending anything. Returns the name of the run, or an empty string after a recorded failure.
std::string recordRun(const std::filesystem::path& workingFolder, const std::string& sha256,
                      std::vector<burst::LedgerEntry> rows, std::string_view kind) {
    Result<burst::Ledger> ledger = burst::Ledger::open(workingFolder);
    if (!ledger) {
        ADD_FAILURE() << ledger.error().message;
        return {};
    }
    burst::LedgerRun run;
    run.kind = std::string(kind);
    run.mode = "automatic";
    run.document = "/in/statements.pdf";
    run.sha256 = sha256;
    run.channel = "SMTP";
    const auto now = std::chrono::system_clock::now();
    Result<void> done = ledger->beginRun(run, now);
    // Runs after beginRun, so the rows take the id that run holds once it has begun. Positions
    // count from 0 in the order given. The rows were passed by value, so the caller's list keeps
    // its own fields.
    for (size_t i = 0; i < rows.size() && done.ok(); ++i) {
        rows[i].run = run.id;
        rows[i].position = static_cast<int>(i);
        rows[i].documentSha256 = sha256;
    }
    // Each step is taken only if the one before succeeded, so done still holds the first error
    // when it is reported below.
    if (done.ok()) {
        done = ledger->add(rows);
    }
    if (done.ok()) {
        done = ledger->endRun(run, true, "", now);
    }
    if (!done.ok()) {
        ADD_FAILURE() << done.error().message;
        return {};
    }
    return run.name;
}

// Both paths are built from m_dir, which must therefore be constructed before them.
WindowTest::WindowTest() : m_home(m_dir / "home"), m_outbox(m_dir / "outbox") {
    std::filesystem::create_directories(m_home);
    std::filesystem::create_directories(m_outbox);
    tessaro::testing::writeCover(m_home / "header.pdf", 2);
    // The seams hold plain pointers to members of this fixture, and the two lambdas capture this,
    // so the form must not outlive the fixture.
    m_seams.prompt = &m_prompt;
    m_seams.fileDialog = &m_dialog;
    m_seams.processStarter = &m_starter;
    m_seams.openUrl = [this](const QUrl& url) { m_openedUrls.push_back(url); };
    m_seams.quit = [this] { ++m_quitCalls; };
}

WindowTest::~WindowTest() {
    // Destroys the form while the prompt, dialog and starter it points to still exist, whatever
    // the order in which the members are declared.
    m_form.reset();
}

void WindowTest::writeTemplates(const std::string& defaultText) {
    std::filesystem::create_directories(m_home / "Templates");
    tessaro::testing::writeFile(m_home / "Templates" / "Default.txt", defaultText);
}

void WindowTest::writeSettings(const std::string& text) {
    tessaro::testing::writeFile(m_home / "tso.ini", text);
}

std::filesystem::path WindowTest::writeDocument(const std::string& name,
                                                const std::vector<std::string>& pages) {
    const std::filesystem::path path = m_dir / name;
    tessaro::testing::writePdf(path, tessaro::testing::onePerPage(pages));
    return path;
}

QuorvelForm& WindowTest::create() {
    // The form is made once and later calls return the same one. A change to m_useOutbox after the
    // first call therefore has no effect.
    if (!m_form) {
        RunSetup options;
        options.environment.workingFolder = m_home;
        options.environment.logFolder = m_dir.path();
        if (m_useOutbox) {
            options.outbox = m_outbox;
        }
        options.threads = 1;
        m_form = std::make_unique<QuorvelForm>(options, m_seams);
    }
    return *m_form;
}

QuorvelForm& WindowTest::start() {
    create().ShowMainWindow();
    return *m_form;
}

void WindowTest::openThroughDialog(const std::filesystem::path& path) {
    // The path is queued before the trigger, because the scripted dialog takes it while the action
    // runs; with an empty queue it would answer as cancelled.
    m_dialog.paths.push_back(QString::fromStdString(path.string()));
    action("mnuOpen")->trigger();
    // The document is read on the run's thread.
    EXPECT_TRUE(waitForRun());
}

bool WindowTest::waitForRun() {
    // qWaitFor handles Qt events while it waits, so work the run's thread posts to the window can
    // be delivered. It returns true as soon as no run is active and false after 60 seconds. The
    // form must already exist.
    return QTest::qWaitFor([this] { return !m_form->presenter().running(); }, 60000);
}

void WindowTest::expectState(bool documentOpen) {
    SCOPED_TRACE(documentOpen ? "document-open state" : "no-document state");
    for (const char* name : {"OpenFileBtn"}) {
        EXPECT_TRUE(find<QWidget>(name)->isEnabled()) << name;
    }
    for (const char* name :
         {"mnuFile", "mnuOpen", "mnuExit", "mnuHelp", "mnuTessaroHelp", "mnuHelpabout"}) {
        EXPECT_TRUE(action(name)->isEnabled()) << name;
    }
    // From here to the toolbar's Process button the controls follow documentOpen: enabled with a
    // document, disabled without one. The ones above stay enabled in both states.
    for (const char* name : {"FindBtn", "Email_check", "EmailText"}) {
        EXPECT_EQ(find<QWidget>(name)->isEnabled(), documentOpen) << name;
    }
    EXPECT_EQ(find<QWidget>("printpdf")->isEnabled(), documentOpen);
    for (const char* name : {"mnuProcess", "mnuPrint", "mnuProcessPDF", "mnuClose", "mnuHistory",
                             "mnuPreview", "mnuTestMessage"}) {
        EXPECT_EQ(action(name)->isEnabled(), documentOpen) << name;
    }
    for (const char* key : {"Close", "Print", "Process"}) {
        EXPECT_EQ(toolbarButton(QString::fromLatin1(key))->isEnabled(), documentOpen) << key;
    }
    for (const char* key : {"Open", "MailSetup", "Help", "Exit"}) {
        EXPECT_TRUE(toolbarButton(QString::fromLatin1(key))->isEnabled()) << key;
    }
    // These hold in both states.
    EXPECT_FALSE(action("mnuSMTP")->isVisible());
    EXPECT_FALSE(action("mnuSMTP")->isEnabled());
    EXPECT_FALSE(find<QWidget>("CloseBtn")->isEnabled());
    EXPECT_FALSE(find<QWidget>("StopBtn")->isEnabled());
    // With no document open the fields must also be back at their starting values: an empty list,
    // automatic mode and no text. With a document open this helper makes no claim about them.
    if (!documentOpen) {
        EXPECT_FALSE(find<QWidget>("InputText")->isEnabled());
        EXPECT_FALSE(find<QWidget>("emaillist")->isEnabled());
        EXPECT_EQ(find<QLabel>("pdfName")->text(), QStringLiteral("<None>"));
        EXPECT_EQ(find<QComboBox>("emaillist")->count(), 0);
        EXPECT_TRUE(action("mnuAutomatic")->isChecked());
        EXPECT_FALSE(action("mnuManual")->isChecked());
        EXPECT_FALSE(find<QCheckBox>("Email_check")->isChecked());
        EXPECT_TRUE(find<QCheckBox>("nohdrcheck")->isChecked());
        EXPECT_EQ(find<QLineEdit>("InputText")->text(), QString());
        EXPECT_EQ(find<QLabel>("LabelInfo")->text(), QString());
        EXPECT_FALSE(form().presenter().documentOpen());
    }
}

QAction* WindowTest::action(const char* name) {
    return find<QAction>(name);
}

QAction* WindowTest::toolbarButton(const QString& key) {
    for (QAction* button : find<QToolBar>("Toolbar1")->actions()) {
        // Buttons are matched by the key in their data, not by their visible text, so a change of
        // wording does not break the lookup.
        if (button->data().toString() == key) {
            return button;
        }
    }
    ADD_FAILURE() << "no toolbar button " << key.toStdString();
    return nullptr;
}

}  // namespace tessaro::app::testing
