/*
 * Drives the history window of the open document through the real main window and reads its table
 * the way a user sees it. A test opens a PDF, plants ledger rows with recordRun(), and then opens
 * the history and compares rows, sort order and the exported CSV. The document's SHA-256 ties the
 * two together: rows planted under another digest must not show. Rows and scripted answers have to
 * be in place before the click that needs them.
 */
#include <QAbstractItemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "AppTestSupport.h"
#include "app/frmHistory.h"
#include "burst/Csv.h"

// The Delivery History window over the working folder's ledger.
namespace tessaro::app::testing {
namespace {

// The tests address columns by their place in this list: 0 is Run, 2 Value, 4 Outcome, 5 Attempts,
// 7 Message-ID and 9 the attachment's digest. A column put in between shifts those numbers.
const QStringList kHeading = {
    "Run",      "Kind",  "Value",      "Addresses", "Outcome",
    "Attempts", "Reply", "Message-ID", "Time",      "SHA-256 (attachment)"};

class History : public WindowTest {
  protected:
    // Starts the window and opens a document with one page per address.
    std::filesystem::path openStatements(const std::vector<std::string>& addresses) {
        writeTemplates();
        start();
        // The xroute mark gives a page its routing value, so two addresses make a document of two
        // pages and two recipients.
        std::vector<std::string> pages;
        for (const std::string& address : addresses) {
            pages.push_back("Statement xroute: " + address);
        }
        const std::filesystem::path document = writeDocument("statements.pdf", pages);
        openThroughDialog(document);
        return document;
    }

    // Records a failure but still returns null when no window came up, since a gtest ASSERT cannot
    // leave a function that returns a value. Callers assert on the result before they touch the
    // table.
    frmHistory* openHistory() {
        action("mnuHistory")->trigger();
        frmHistory* history = form().historyForm();
        EXPECT_NE(history, nullptr);
        return history;
    }

    // Needs an open history window. The view is looked up anew at each call, so no pointer
    // outlives a closed window.
    QTableView* table() {
        auto* view = form().historyForm()->findChild<QTableView*>(QStringLiteral("tblHistory"));
        EXPECT_NE(view, nullptr);
        return view;
    }

    // The texts of a column, top to bottom, as the table shows them.
    QStringList column(int section) {
        QAbstractItemModel* model = table()->model();
        QStringList texts;
        for (int row = 0; row < model->rowCount(); ++row) {
            texts.append(model->index(row, section).data().toString());
        }
        return texts;
    }

    // The index counts rows as they are sorted at the moment, so the same index can mean another
    // recipient after a header click.
    QStringList row(int index) {
        QAbstractItemModel* model = table()->model();
        QStringList texts;
        for (int section = 0; section < model->columnCount(); ++section) {
            texts.append(model->index(index, section).data().toString());
        }
        return texts;
    }

    QStringList heading() {
        QAbstractItemModel* model = table()->model();
        QStringList texts;
        for (int section = 0; section < model->columnCount(); ++section) {
            texts.append(model->headerData(section, Qt::Horizontal).toString());
        }
        return texts;
    }

    // Clicks the middle of a section: one that starts at 200 and is 80 wide is hit at x = 240. The
    // click goes to the header's viewport, which is where an item view takes its mouse events.
    void clickHeader(int section) {
        QHeaderView* header = table()->horizontalHeader();
        const QPoint middle(
            header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
            header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, middle);
    }

    QString status() {
        return form().historyForm()->findChild<QLabel*>(QStringLiteral("lblHistory"))->text();
    }
};

// A row written to the ledger by an earlier run, and the rows of a review
// run of the window after it: one row per recipient row of both, every
// field in its column.
TEST_F(History, ShowsEveryRecipientRowOfEveryRunOfTheDocument) {
    writeSettings("[MailClient]\r\nMail=OE\r\n");
    const std::vector<std::string> addresses = {"anna@example.org", "bob@example.org"};
    const std::filesystem::path document = openStatements(addresses);
    QAction* history = action("mnuHistory");
    EXPECT_EQ(history->text(), QStringLiteral("Delivery History"));
    EXPECT_TRUE(find<QMenu>("mnuFile")->actions().contains(history));

    // The fields get values that differ from one another, so that two columns swapped in the table
    // would be noticed.
    burst::LedgerEntry sent = ledgerRow("anna@example.org", "sent", "m1.anna@example.test");
    sent.addresses = "anna@example.org, office@example.org";
    sent.attempts = 2;
    sent.reply = "250 2.0.0 Ok: queued as 4F2A";
    sent.updated = "2027-01-15T08:00:01Z";
    sent.attachmentSha256 = std::string(64, 'a');
    const std::string earlier = recordRun(m_home, sha256Of(document), {sent});

    // The run sends the rest: bob, whom no run has tried.
    find<QLineEdit>("EmailText")->setText(QStringLiteral("March statement"));
    // Both answers are queued before the click because the boxes come up while the run is started
    // and awaited. The choice gets its first button.
    m_prompt.choices.push_back(0);
    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    // No to the closing question closed the document: no history to show.
    EXPECT_FALSE(history->isEnabled());
    openThroughDialog(document);
    ASSERT_TRUE(history->isEnabled());
    frmHistory* window = openHistory();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->objectName(), QStringLiteral("frmHistory"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Delivery History"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(heading(), kHeading);

    // One row of the earlier run and two of the review run. The assertion stops the test before
    // row() asks for a row that is not there.
    ASSERT_EQ(table()->model()->rowCount(), 3);
    EXPECT_EQ(row(0), (QStringList{QString::fromStdString(earlier), "process", "anna@example.org",
                                   "anna@example.org, office@example.org", "sent", "2",
                                   "250 2.0.0 Ok: queued as 4F2A", "m1.anna@example.test",
                                   "2027-01-15T08:00:01Z", QString(64, QLatin1Char('a'))}));
    // The review run's name is not known beforehand, so it is taken from its first row and then
    // expected in its second one too.
    const QString latest = row(1)[0];
    EXPECT_NE(latest, QString::fromStdString(earlier));
    EXPECT_EQ(column(0), (QStringList{QString::fromStdString(earlier), latest, latest}));
    EXPECT_EQ(column(1), (QStringList{"process", "review", "review"}));
    EXPECT_EQ(column(2), (QStringList{"anna@example.org", "anna@example.org", "bob@example.org"}));
    // Anna was sent to by the earlier run and is listed without a new message. Bob's message goes
    // to the outbox because m_useOutbox is left at true.
    EXPECT_EQ(column(4), (QStringList{"sent", "sent before", "written to the outbox"}));
    // The review run's message for bob: its Message-ID and attachment digest.
    EXPECT_FALSE(row(2)[7].isEmpty());
    // A SHA-256 in hex has 64 digits. The digest itself depends on the attachment the run made, so
    // the length is what can be checked.
    EXPECT_EQ(row(2)[9].size(), 64);
    EXPECT_NE(status().indexOf(QStringLiteral("2 runs, 3 recipient rows")), -1)
        << status().toStdString();

    EXPECT_EQ(find<QPushButton>("cb_export")->text(), QStringLiteral("Export CSV..."));
    window->findChild<QPushButton*>(QStringLiteral("cb_close"))->click();
    // The window need not be gone when the click returns, so the event loop is turned until the
    // form has let go of it.
    EXPECT_TRUE(QTest::qWaitFor([this] { return form().historyForm() == nullptr; }));
}

// The ledger holds runs of another document only: nothing of them shows.
TEST_F(History, ADocumentWithoutARecordedRunHasAnEmptyTableAndSaysSo) {
    const std::filesystem::path document = openStatements({"anna@example.org"});
    // The address is the same as in the open document, so the digest is what has to keep this row
    // out.
    recordRun(m_home, std::string(64, 'f'), {ledgerRow("anna@example.org", "sent")});
    ASSERT_NE(openHistory(), nullptr);
    EXPECT_EQ(table()->model()->rowCount(), 0);
    EXPECT_EQ(heading(), kHeading);
    EXPECT_EQ(status(), QString::fromStdString("No run of this document has been recorded in " +
                                               (m_home / "runs").string()));
}

// A header click sorts by its column (attempts as numbers, not as text), a
// click on Run puts the ledger's order back, and the export writes the rows
// in the order shown, quoting what CSV must quote.
TEST_F(History, SortsByAClickedColumnAndExportsTheRowsAsShown) {
    const std::filesystem::path document =
        openStatements({"anna@example.org", "bob@example.org", "carl@example.org"});
    std::vector<burst::LedgerEntry> rows = {ledgerRow("anna@example.org", "failed"),
                                            ledgerRow("bob@example.org", "failed"),
                                            ledgerRow("carl@example.org", "sent")};
    // With 10, 9 and 2 the two ways of sorting differ: as numbers they give 2, 9, 10, as text they
    // would give 10, 2, 9.
    rows[0].attempts = 10;
    // A comma, quotes and a line break in one value cover what makes CSV quote a field.
    rows[0].reply = "452 mailbox full, \"try later\"\r\nsecond line";
    rows[1].attempts = 9;
    rows[2].attempts = 2;
    const std::string run = recordRun(m_home, sha256Of(document), rows);
    ASSERT_NE(openHistory(), nullptr);
    const QStringList inOrder = {"anna@example.org", "bob@example.org", "carl@example.org"};
    ASSERT_EQ(column(2), inOrder);

    clickHeader(5);
    EXPECT_EQ(column(5), (QStringList{"2", "9", "10"}));
    clickHeader(5);
    EXPECT_EQ(column(5), (QStringList{"10", "9", "2"}));
    // The column before was sorted downwards. A newly clicked column must start upwards again.
    clickHeader(2);
    EXPECT_EQ(column(2), inOrder);
    clickHeader(2);
    EXPECT_EQ(column(2), (QStringList{"carl@example.org", "bob@example.org", "anna@example.org"}));
    clickHeader(0);
    EXPECT_EQ(column(2), inOrder);
    // This leaves carl (2), bob (9), anna (10), the reverse of the ledger's order, so an export
    // that ignored the sorting would show.
    clickHeader(5);
    ASSERT_EQ(column(2), (QStringList{"carl@example.org", "bob@example.org", "anna@example.org"}));

    const std::filesystem::path exported = m_dir / "history.csv";
    m_dialog.savePaths.push_back(QString::fromStdString(exported.string()));
    find<QPushButton>("cb_export")->click();
    EXPECT_EQ(m_dialog.saveShown, 1);
    EXPECT_EQ(m_dialog.lastSaveFilter, QStringLiteral("CSV Files (*.csv)"));
    EXPECT_EQ(m_dialog.lastSuggestedName.toStdString(),
              (m_dir / "statements-delivery-history.csv").string());
    const std::string text = tessaro::testing::readFile(exported);
    EXPECT_EQ(text.rfind("Run,Kind,Value,Addresses,Outcome,Attempts,Reply,Message-ID,Time,"
                         "SHA-256 (attachment)\r\n",
                         0),
              0u)
        << text;
    // The field stands in quotes, the quotes inside it are doubled and its line break is kept as
    // it is.
    EXPECT_NE(text.find(",\"452 mailbox full, \"\"try later\"\"\r\nsecond line\","),
              std::string::npos)
        << text;
    const auto parsed = burst::parseCsv(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    // The heading and three rows. The line break inside anna's reply must not count as the end of
    // a record.
    ASSERT_EQ(parsed->size(), 4u);
    const std::vector<std::string> values = {(*parsed)[1][2], (*parsed)[2][2], (*parsed)[3][2]};
    EXPECT_EQ(values, (std::vector<std::string>{"carl@example.org", "bob@example.org",
                                                "anna@example.org"}));
    // Anna has the most attempts and so comes last. Her Message-ID and attachment digest were
    // never set and are exported as empty fields.
    EXPECT_EQ((*parsed)[3],
              (std::vector<std::string>{run, "process", "anna@example.org", "anna@example.org",
                                        "failed", "10", rows[0].reply, "", rows[0].updated, ""}));
    for (const auto& fields : *parsed) {
        EXPECT_EQ(fields.size(), 10u);
    }

    // Cancelled, nothing is written; a file that cannot be written says why.
    find<QPushButton>("cb_export")->click();
    // No save path is left in the script, so this dialog was cancelled.
    EXPECT_EQ(m_dialog.saveShown, 2);
    EXPECT_EQ(tessaro::testing::readFile(exported), text);
    // The folder "missing" does not exist, so the file cannot be created.
    const std::filesystem::path unwritable = m_dir / "missing" / "history.csv";
    m_dialog.savePaths.push_back(QString::fromStdString(unwritable.string()));
    m_prompt.boxes.clear();
    find<QPushButton>("cb_export")->click();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_NE(m_prompt.boxes[0].text.find(unwritable.string()), std::string::npos)
        << m_prompt.boxes[0].text;
}

}  // namespace
}  // namespace tessaro::app::testing
