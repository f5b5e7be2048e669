#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/QtPrompt.h"
#include "app/frmHistory.h"
#include "burst/Preview.h"
#include "support/PdfGen.h"

// Text that came from a page (a routing value, a field) or from a server is
// shown escaped wherever the window shows it: a right-to-left override
// (U+202E) would show "moc.elpmaxe@anna" in another order than it is mailed
// to, and a C1 control (U+009B, CSI) would steer a terminal the text is
// copied to. The test PDFs carry no such characters, so the values are put
// into the widgets directly.
namespace tessaro::app::testing {
namespace {

const std::string kOverride = "anna\u202E@example.org";
const QString kOverrideShown = QStringLiteral("anna<U+202E>@example.org");
const std::string kCsi = "bob\u009B31m@example.org";
const QString kCsiShown = QStringLiteral("bob<U+009B>31m@example.org");

class ShownText : public WindowTest {};

// Every widget of the main window that shows a value of the run.
TEST_F(ShownText, MainWindowShowsRoutingValuesEscaped) {
    writeTemplates();
    start();
    openThroughDialog(writeDocument("statements.pdf", {"Statement xroute: carl@example.org"}));
    struct Case {
        const char* widget;
        std::function<void(const std::string&)> set;
        std::function<QString()> shownText;
    };
    const Case cases[] = {
        {"InputText", [&](const std::string& v) { form().setCurrentValue(v); },
         [&] { return find<QLineEdit>("InputText")->text(); }},
        {"LabelInfo", [&](const std::string& v) { form().setStatus("Sending " + v); },
         [&] { return find<QLabel>("LabelInfo")->text().mid(8); }},
        {"pdfName", [&](const std::string& v) { form().setDocumentName(v); },
         [&] { return find<QLabel>("pdfName")->text(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widget);
        c.set(kOverride);
        EXPECT_EQ(c.shownText(), kOverrideShown);
        c.set(kCsi);
        EXPECT_EQ(c.shownText(), kCsiShown);
    }
}

// The manual mode's list shows each address escaped; the run of the chosen
// entry gets the address as the page holds it, not the escaped text.
TEST_F(ShownText, AddressListShowsEscapedAndChoosesTheAddressItself) {
    writeTemplates();
    start();
    openThroughDialog(writeDocument("statements.pdf", {"Statement xroute: carl@example.org"}));
    action("mnuManual")->trigger();
    form().setAddressList({kOverride, kCsi, "carl@example.org"});
    auto* list = find<QComboBox>("emaillist");
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(0), kOverrideShown);
    EXPECT_EQ(list->itemText(1), kCsiShown);
    EXPECT_EQ(list->itemText(2), QStringLiteral("carl@example.org"));
    EXPECT_EQ(form().chosenAddress(), "") << "nothing is chosen at first";
    for (int index : {0, 1, 2}) {
        list->setCurrentIndex(index);
        EXPECT_EQ(form().chosenAddress(),
                  (std::vector<std::string>{kOverride, kCsi, "carl@example.org"}[index]));
    }
}

// The Delivery History's cells show what the ledger holds escaped; the
// exported file keeps the values as recorded.
TEST_F(ShownText, DeliveryHistoryShowsRecordedValuesEscaped) {
    writeTemplates();
    start();
    const std::filesystem::path document =
        writeDocument("statements.pdf", {"Statement xroute: carl@example.org"});
    openThroughDialog(document);
    burst::LedgerEntry row = ledgerRow(kOverride, "failed");
    row.addresses = kCsi;
    row.reply = "550 5.1.1 <" + kOverride + ">: unknown \u009B2J";
    recordRun(m_home, sha256Of(document), {row});
    action("mnuHistory")->trigger();
    ASSERT_NE(form().historyForm(), nullptr);
    auto* view = form().historyForm()->findChild<QTableView*>(QStringLiteral("tblHistory"));
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->index(0, 2).data().toString(), kOverrideShown);
    EXPECT_EQ(model->index(0, 3).data().toString(), kCsiShown);
    const QString reply = model->index(0, 6).data().toString();
    EXPECT_EQ(reply, QStringLiteral("550 5.1.1 <anna<U+202E>@example.org>: unknown <U+009B>2J"));
    EXPECT_EQ(model->index(0, 6).data(Qt::ToolTipRole).toString(), reply);

    const std::filesystem::path csv = m_home / "history.csv";
    m_dialog.savePaths.push_back(QString::fromStdString(csv.string()));
    form().historyForm()->findChild<QPushButton*>(QStringLiteral("cb_export"))->click();
    const std::string exported = tessaro::testing::readFile(csv);
    EXPECT_NE(exported.find(kOverride), std::string::npos) << exported;
    EXPECT_NE(exported.find(kCsi), std::string::npos) << exported;
}

// The window's boxes: the preview (its body holds fields read from the
// page), and every other box and its details. Line breaks and tabs stay.
TEST(ShownTextBoxes, BoxesShowPageTextEscapedAndKeepTheirLines) {
    burst::MessagePreview preview;
    preview.value = kOverride;
    preview.to = {kOverride};
    preview.subject = "Statement";
    preview.fileName = "anna.pdf";
    preview.pages = 1;
    preview.body = "Dear " + kCsi + ",\r\n\tyour balance: 12.00\u202E\r\n";
    QtPrompt prompt;
    QString text;
    QString details;
    const auto readBox = [&](QMessageBox::StandardButton press) {
        QTimer::singleShot(0, [&, press] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            text = box->text();
            details = box->detailedText();
            box->button(press)->click();
        });
    };
    readBox(QMessageBox::Ok);
    prompt.message(burst::previewText(preview), "Preview");
    for (const QString& raw : {QStringLiteral("\u202E"), QStringLiteral("\u009B")}) {
        EXPECT_FALSE(text.contains(raw)) << text.toStdString();
    }
    EXPECT_TRUE(
        text.contains(QStringLiteral("\nDear bob<U+009B>31m@example.org,\n\tyour "
                                     "balance: 12.00<U+202E>\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("To: anna<U+202E>@example.org\n")))
        << text.toStdString();

    readBox(QMessageBox::Yes);
    EXPECT_EQ(prompt.questionWithDetails("1 not sent\r" + kOverride + "\rWould you like to Exit?",
                                         "", kCsi + ": refused\r\n" + kOverride + ": stopped"),
              Answer::Yes);
    EXPECT_EQ(text, QStringLiteral("1 not sent\n") + kOverrideShown +
                        QStringLiteral("\nWould you like to Exit?"));
    EXPECT_EQ(details, kCsiShown + QStringLiteral(": refused\n") + kOverrideShown +
                           QStringLiteral(": stopped"));
}

}  // namespace
}  // namespace tessaro::app::testing
