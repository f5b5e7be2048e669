/*
 * Runs whole jobs through the application window and checks what they leave behind. The fixture
 * opens a small tagged PDF through the dialog; a test then sets a subject or settings, queues its
 * replies to the prompt, starts the run from a menu, button or toolbar, and waits for it to end.
 * Replies must be queued before the start, because the boxes come up while the run is being waited
 * for. Results are read from the recorded boxes, the PDFs in the home folder, the messages in the
 * outbox and the state of the controls.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "AppTestSupport.h"
#include "pdf/Document.h"
#include "support/PdfGen.h"

namespace tessaro::app::testing {
namespace {

// Box texts are compared whole, so the wording and the \r between its lines must match exactly.
const char* const kClosingQuestion = "Your Processing has been Completed.\rWould you like to Exit?";

// The counts come first, on a line of their own: "1 print document" gives "1 print document\rYour
// Processing has been Completed.\r" and then the exit question.
std::string closingQuestion(const std::string& summary) {
    return summary + "\r" + kClosingQuestion;
}

class WindowRun : public WindowTest {
  protected:
    void SetUp() override {
        writeTemplates();
        start();
        // Four pages carry three routing values: anna on pages 1 and 3, bob on page 2 and print on
        // page 4. The counts below rest on this: two messages and one print document.
        openThroughDialog(writeDocument(
            "statement.pdf",
            {"Statement xroute: anna@example.org", "Statement xroute: bob@example.org",
             "More xroute: anna@example.org", "Copy xroute: print"}));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to
        // click a disabled button.
        ASSERT_TRUE(find<QWidget>("FindBtn")->isEnabled());
    }

    // Throws if the outbox folder does not exist, which GoogleTest reports as a failure of the
    // test.
    std::vector<std::string> outboxFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_outbox)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives entries in no fixed order; sorting lets a test compare the
        // names with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(WindowRun, AutomaticRunAnsweredNoResetsTheWindowAndRereadsSettings) {
    // The subject and the check box are both moved off the values expected after the reset, so the
    // checks at the end cannot pass on untouched controls.
    find<QLineEdit>("EmailText")->setText(QStringLiteral("March statement"));
    find<QCheckBox>("nohdrcheck")->setChecked(false);
    EXPECT_EQ(form().presenter().mailClientCode(), "OL");
    // A mail setup saved meanwhile is in force after the reset.
    writeSettings("[MailClient]\r\nMail=OE\r\n");

    m_prompt.answer(Answer::No);
    action("mnuProcess")->trigger();
    ASSERT_TRUE(waitForRun());

    // Fatal, since back() on an empty list is undefined.
    ASSERT_FALSE(m_prompt.boxes.empty());
    EXPECT_EQ(m_prompt.boxes.back().text,
              closingQuestion("2 written to the outbox, 1 print document"));
    EXPECT_EQ(m_prompt.boxes.back().details, "");
    EXPECT_TRUE(m_prompt.boxes.back().question);
    EXPECT_EQ(m_prompt.boxes.size(), 1u) << m_prompt.boxes.front().text;
    EXPECT_TRUE(std::filesystem::exists(m_home / "anna@exampleorg.pdf"));
    EXPECT_TRUE(std::filesystem::exists(m_home / "bob@exampleorg.pdf"));
    EXPECT_TRUE(std::filesystem::exists(m_home / "print.pdf"));
    // Anna's two pages share one message, and the print value is not mailed, so four tagged pages
    // make two files.
    EXPECT_EQ(outboxFiles().size(), 2u);
    // The log stands in the folder of the document, and is there even though the counts show no
    // failure.
    EXPECT_TRUE(std::filesystem::exists(m_dir / "xrouteerrlog.txt"));

    EXPECT_FALSE(form().unloaded());
    expectState(false);
    EXPECT_TRUE(find<QCheckBox>("nohdrcheck")->isChecked());
    EXPECT_EQ(form().subject(), "Monthly statement");
    EXPECT_EQ(form().presenter().mailClientCode(), "OE");
    EXPECT_EQ(find<QLineEdit>("InputText")->text(), QString());
}

// The window reads the message setup when a run starts, as it reads the
// mail setup: an unknown placeholder is refused with a box, and the file
// name setting names the files.
TEST_F(WindowRun, EachRunReadsTheMessageSetupWhenItStarts) {
    // The misspelt name is deliberate: it matches no known placeholder. No reply is queued, as the
    // run ends with a plain message before any closing question.
    find<QLineEdit>("EmailText")->setText(QStringLiteral("Statement {Invoce}"));
    action("mnuProcess")->trigger();
    ASSERT_TRUE(waitForRun());
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the wording free.
    EXPECT_EQ(m_prompt.boxes[0].text.rfind("The subject holds the placeholder {Invoce}", 0), 0u)
        << m_prompt.boxes[0].text;
    EXPECT_FALSE(std::filesystem::exists(m_home / "anna@exampleorg.pdf"));

    // The document is still open after the refusal, so the second run needs only new settings and
    // a new subject, with no restart of the window.
    writeSettings("[MailClient]\r\nMail=OE\r\n[Output]\r\nFileName=Statement {value}\r\n");
    find<QLineEdit>("EmailText")->setText(QStringLiteral("Statement for {value}"));
    m_prompt.answer(Answer::No);
    action("mnuProcess")->trigger();
    ASSERT_TRUE(waitForRun());
    // The boxes were not cleared, so the refusal is still at index 0 and the closing question is
    // the last one.
    EXPECT_EQ(m_prompt.boxes.back().text,
              closingQuestion("2 written to the outbox, 1 print document"));
    EXPECT_TRUE(std::filesystem::exists(m_home / "Statement anna@example.org.pdf"));
    EXPECT_TRUE(std::filesystem::exists(m_home / "Statement bob@example.org.pdf"));
    // The file name setting names the messages as well as the PDFs, and here the dots of the
    // address are kept.
    EXPECT_EQ(outboxFiles(), (std::vector<std::string>{"Statement anna@example.org.eml",
                                                       "Statement bob@example.org.eml"}));
}

TEST_F(WindowRun, AutomaticRunAnsweredYesEndsTheProgram) {
    find<QLineEdit>("EmailText")->setText(QStringLiteral("March statement"));
    m_prompt.answer(Answer::Yes);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    EXPECT_TRUE(form().unloaded());
    // The request to quit is counted, and must come exactly once.
    EXPECT_EQ(m_quitCalls, 1);
    EXPECT_EQ(outboxFiles().size(), 2u);
    EXPECT_FALSE(form().presenter().documentOpen());
}

TEST_F(WindowRun, TheBusyPointerShowsWhileARunWorksAndGoesBeforeTheClosingQuestion) {
    find<QLineEdit>("EmailText")->setText(QStringLiteral("March statement"));
    std::vector<Qt::CursorShape> duringBoxes;
    // Records the pointer at the moment each box comes up. No override cursor is recorded as the
    // arrow, so one list can hold both cases.
    m_prompt.onBox = [&duringBoxes](const Box&) {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        duringBoxes.push_back(cursor != nullptr ? cursor->shape() : Qt::ArrowCursor);
    };
    m_prompt.answer(Answer::No);
    action("mnuProcess")->trigger();
    // Checked before the wait, while the run is still under way. It is fatal because the next line
    // dereferences the cursor.
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
    ASSERT_TRUE(waitForRun());
    // A single arrow proves two things: only one box came up, and the busy pointer had gone by
    // then.
    EXPECT_EQ(duringBoxes, std::vector<Qt::CursorShape>{Qt::ArrowCursor});
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(WindowRun, RunWithThePlaceholderSubjectStaysInTheDocumentState) {
    // The prompt text itself counts as no subject, so the run is refused though the field is not
    // empty.
    find<QLineEdit>("EmailText")->setText(QStringLiteral("Please Enter a Subject"));
    toolbarButton(QStringLiteral("Process"))->trigger();
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(m_prompt.texts(),
              std::vector<std::string>{"Please Enter a Subject Heading before Processing"});
    EXPECT_TRUE(find<QWidget>("FindBtn")->isEnabled());
    // The focus goes to the subject once the window has its controls back.
    EXPECT_TRUE(find<QWidget>("EmailText")->hasFocus() || QApplication::focusWidget() == nullptr);
    EXPECT_TRUE(outboxFiles().empty());
}

TEST_F(WindowRun, PrintCommandBuildsThePrintDocumentAndMailsNothing) {
    m_prompt.answer(Answer::No);
    find<QPushButton>("printpdf")->click();
    ASSERT_TRUE(waitForRun());
    EXPECT_TRUE(std::filesystem::exists(m_home / "print.pdf"));
    // The recipients' PDFs are not built either, only the print document.
    EXPECT_FALSE(std::filesystem::exists(m_home / "anna@exampleorg.pdf"));
    EXPECT_TRUE(outboxFiles().empty());
    ASSERT_FALSE(m_prompt.boxes.empty());
    // A count of zero is left out, so the summary does not mention the outbox.
    EXPECT_EQ(m_prompt.boxes.back().text, closingQuestion("1 print document"));
    expectState(false);
}

TEST_F(WindowRun, AfterPrintPdfTheStatusLineNamesThePrintDocument) {
    // Yes, because No would reset the window and blank the status line before it could be read.
    m_prompt.answer(Answer::Yes);
    find<QPushButton>("printpdf")->click();
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(find<QLabel>("LabelInfo")->text().toStdString(),
              "The print document is " + (m_home / "print.pdf").string());
}

TEST_F(WindowRun, ManualRunProcessesTheChosenAddressOnly) {
    action("mnuManual")->trigger();
    find<QLineEdit>("EmailText")->setText(QStringLiteral("Just for Bob"));

    // Nothing chosen yet: the run asks for an address and stays.
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(m_prompt.texts(),
              std::vector<std::string>{"Please Select an email address or type an email"});
    EXPECT_TRUE(action("mnuManual")->isChecked());

    EXPECT_TRUE(find<QWidget>("emaillist")->isEnabled());
    // The list follows the order of the pages and counts from 0, so index 1 is bob.
    find<QComboBox>("emaillist")->setCurrentIndex(1);
    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    EXPECT_TRUE(std::filesystem::exists(m_home / "bob@exampleorg.pdf"));
    EXPECT_FALSE(std::filesystem::exists(m_home / "anna@exampleorg.pdf"));
    EXPECT_EQ(outboxFiles().size(), 1u);
    expectState(false);
    // The reset has to clear manual mode in both places that show it, the menu entry and the check
    // box, and empty the address list.
    EXPECT_FALSE(action("mnuManual")->isChecked());
    EXPECT_FALSE(find<QCheckBox>("Email_check")->isChecked());
    EXPECT_EQ(find<QComboBox>("emaillist")->count(), 0);
}

// The pages that went to nobody follow the counts in the closing question;
// the warnings about tags nearly right lead its details.
TEST_F(WindowRun, TheClosingQuestionListsThePagesLeftToNobodyAndItsDetailsTheWarnings) {
    // Page 1 is mailed. Pages 2 and 3 have no tag and the bracket on page 4 spoils its tag, which
    // gives "pages 2-4" and no print document. Page 5 has a tag, but its value ends in a semicolon
    // and fails.
    openThroughDialog(writeDocument(
        "letters.pdf", {"Letter xroute: anna@example.org", "Terms and conditions", "More terms",
                        "Copy (xroute: print)", "Letter xroute: bob@example.org;"}));
    find<QLineEdit>("EmailText")->setText(QStringLiteral("March letter"));
    m_prompt.answer(Answer::No);
    action("mnuProcess")->trigger();
    ASSERT_TRUE(waitForRun());
    ASSERT_FALSE(m_prompt.boxes.empty());
    const Box& closing = m_prompt.boxes.back();
    EXPECT_TRUE(closing.question);
    // The address with a list separator fails: its cause follows the warnings.
    EXPECT_EQ(closing.text, std::string("1 written to the outbox, 1 failed\r") +
                                "pages 2-4 carry no routing tag and went to nobody\r" +
                                kClosingQuestion);
    // The last line stops after the failed value and its colon, so the prefix check fixes the
    // order but not the wording of the cause.
    const std::string warnings =
        "warning: page 4: \"xroute:\" is joined to other text (as in \"(xroute:\" or "
        "\"xroute:name@example.org\"), so it is not read as a routing tag\r"
        "warning: page 5: the routing value \"bob@example.org;\" ends in punctuation\r"
        "bob@example.org;: ";
    EXPECT_EQ(closing.details.rfind(warnings, 0), 0u) << closing.details;
}

// A page tree whose root counts fewer pages than it lists is read whole: the
// warning that says so leads the closing question's details.
TEST_F(WindowRun, AMiscountedPageTreeIsNamedInTheClosingQuestionsDetails) {
    const std::filesystem::path path = m_dir / "miscounted.pdf";
    tessaro::testing::writeFile(
        path, tessaro::testing::pageTreePdf({"xroute: anna@example.org", "xroute: bob@example.org",
                                             "xroute: carol@example.org"},
                                            "1", 2));
    openThroughDialog(path);
    find<QLineEdit>("EmailText")->setText(QStringLiteral("March letter"));
    m_prompt.answer(Answer::No);
    action("mnuProcess")->trigger();
    ASSERT_TRUE(waitForRun());
    ASSERT_FALSE(m_prompt.boxes.empty());
    const Box& closing = m_prompt.boxes.back();
    // Three messages for a stated count of 1 show that the listed pages decide, not the count.
    EXPECT_EQ(closing.text, std::string("3 written to the outbox\r") + kClosingQuestion);
    EXPECT_EQ(closing.details, "warning: " + path.string() +
                                   ": its page tree says it holds 1 page (/Count) but lists 3; "
                                   "all 3 are read");
}

// A document without a tag but with a glued one says why it found none.
TEST_F(WindowRun, ADocumentWithoutTagsShowsItsGluedTagsAfterItsBox) {
    const std::filesystem::path path =
        writeDocument("glued.pdf", {"Letter (xroute: anna@example.org)", "Terms"});
    openThroughDialog(path);
    find<QLineEdit>("EmailText")->setText(QStringLiteral("March letter"));
    action("mnuProcess")->trigger();
    ASSERT_TRUE(waitForRun());
    // The whole list is compared, so the refusal must come first, the warning second, and no
    // closing question may follow.
    EXPECT_EQ(m_prompt.texts(),
              (std::vector<std::string>{
                  "Cannot Process " + path.string() + ".\rFile contains no valid xroute tags.",
                  "warning: page 1: \"xroute:\" is joined to other text (as in \"(xroute:\" or "
                  "\"xroute:name@example.org\"), so it is not read as a routing tag"}));
}

// The window reads [Burst] FollowOnPages when a run starts: a value it does
// not know is refused in a box and nothing runs; Previous sends a page
// without a tag with the page before it.
TEST_F(WindowRun, FollowOnPagesIsReadWhenARunStarts) {
    openThroughDialog(writeDocument("invoice.pdf",
                                    {"Invoice page 1 xroute: anna@example.org", "Invoice page 2"}));
    find<QLineEdit>("EmailText")->setText(QStringLiteral("Your invoice"));
    // Settings are written after the document is opened, so only a read at the start of the run
    // can see them.
    writeSettings("[MailClient]\r\nMail=OL\r\n[Burst]\r\nFollowOnPages=Sometimes\r\n");
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_FALSE(m_prompt.boxes[0].question);
    EXPECT_NE(m_prompt.boxes[0].text.find("[Burst] FollowOnPages=Sometimes"), std::string::npos)
        << m_prompt.boxes[0].text;
    // The box must name the settings file too, so the user knows where to correct the value.
    EXPECT_NE(m_prompt.boxes[0].text.find((m_home / "tso.ini").string()), std::string::npos)
        << m_prompt.boxes[0].text;
    // No log shows that the refusal came before any work on the document.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "xrouteerrlog.txt"));
    EXPECT_TRUE(find<QWidget>("FindBtn")->isEnabled());

    writeSettings("[MailClient]\r\nMail=OL\r\n[Burst]\r\nFollowOnPages=Previous\r\n");
    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(m_prompt.boxes.back().text, closingQuestion("1 written to the outbox"));
    // Three pages prove that the untagged page followed the tagged one: one cover page plus two
    // invoice pages. Without Previous there would be two.
    auto anna = pdf::Document::open(m_home / "anna@exampleorg.pdf");
    ASSERT_TRUE(anna.ok());
    // The cover's second page, then both pages of the invoice.
    EXPECT_EQ(anna.value()->pageCount(), 3);
}

TEST_F(WindowRun, StatusLineShowsEachCaptionAtOnce) {
    // Each setter is called directly and read back with no event loop in between, so the text must
    // be in place on return. The trailing space must survive too.
    form().setStatus("Search ... ");
    EXPECT_EQ(find<QLabel>("LabelInfo")->text(), QStringLiteral("Search ... "));
    form().setDocumentName("/tmp/x.pdf");
    EXPECT_EQ(find<QLabel>("pdfName")->text(), QStringLiteral("/tmp/x.pdf"));
    form().setCurrentValue("anna@example.org");
    EXPECT_EQ(find<QLineEdit>("InputText")->text(), QStringLiteral("anna@example.org"));
}

}  // namespace
}  // namespace tessaro::app::testing
