/*
 * Shows a document's recorded deliveries in a sortable table and exports them as CSV. load hashes
 * the document, asks the ledger for the runs with that hash, and fills two stores side by side:
 * m_rows with the raw field texts and the model with their display form. The Run cell's sort key
 * is the row's index in m_rows, and it travels with the row when the table is sorted. shownRows
 * follows those keys to return the raw rows in screen order, which the export then writes under
 * the heading.
 */
#include "app/frmHistory.h"

#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>
#include <utility>

#include "app/Look.h"
#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "common/FileIo.h"

namespace tessaro::app {

namespace {

// The order here, in historyHeading and in fieldsOf must agree, as all three are matched by
// position. kColumnCount stays last so that it equals the number of columns, now 10.
enum Column {
    kRunColumn,
    kKindColumn,
    kValueColumn,
    kAddressesColumn,
    kOutcomeColumn,
    kAttemptsColumn,
    kReplyColumn,
    kMessageIdColumn,
    kTimeColumn,
    kSha256Column,
    kColumnCount,
};

// What a header click sorts by: each cell's text, except that Attempts sorts
// as a number and Run in the order the ledger recorded the rows (oldest run
// first, each run's rows in its order), which the run names as text would
// not keep. The Run cell's key is also the row's place in m_rows.
constexpr int kSortRole = Qt::UserRole + 1;

// The reverse of toLocalPath: the two must use the same encoding for a path to survive the trip
// through the dialog.
QString fromLocalPath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// Must give one text per Column value in the same order, since load indexes the result up to
// kColumnCount and a missing one would be read past the end.
std::vector<std::string> fieldsOf(const burst::LedgerRun& run, const burst::LedgerEntry& entry) {
    return {run.name,      run.kind,
            entry.value,   entry.addresses,
            entry.state,   std::to_string(entry.attempts),
            entry.reply,   entry.messageId,
            entry.updated, entry.attachmentSha256};
}

}  // namespace

const std::vector<std::string>& historyHeading() {
    static const std::vector<std::string> kHeading = {
        "Run",      "Kind",  "Value",      "Addresses", "Outcome",
        "Attempts", "Reply", "Message-ID", "Time",      "SHA-256 (attachment)"};
    return kHeading;
}

frmHistory::frmHistory(std::filesystem::path workingFolder, std::filesystem::path document,
                       Prompt& prompt, FileDialog& fileDialog, QWidget* parent)
    : QDialog(parent),
      m_workingFolder(std::move(workingFolder)),
      m_document(std::move(document)),
      m_prompt(prompt),
      m_fileDialog(fileDialog) {
    setObjectName(QStringLiteral("frmHistory"));
    setWindowTitle(tr("Delivery History"));
    resize(1000, 480);

    // Widgets are made here without a parent; the layout on this dialog adopts them once they are
    // added.
    m_lblHistory = named(new QLabel, "lblHistory");
    m_lblHistory->setWordWrap(true);
    m_lblHistory->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_model = new QStandardItemModel(0, kColumnCount, this);
    QStringList heading;
    for (const std::string& name : historyHeading()) {
        heading.append(qs(name));
    }
    m_model->setHorizontalHeaderLabels(heading);
    m_model->setSortRole(kSortRole);

    m_table = named(new QTableView, "tblHistory");
    m_table->setModel(m_model);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setAlternatingRowColors(true);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setSortingEnabled(true);
    // Sets the header's first sort state, which load reads back; a later header click replaces it.
    m_table->sortByColumn(kRunColumn, Qt::AscendingOrder);

    auto* exportButton = named(new QPushButton(tr("Export CSV...")), "cb_export");
    auto* closeButton = named(new QPushButton(tr("Close")), "cb_close");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(exportButton);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_lblHistory);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);

    connect(exportButton, &QPushButton::clicked, this, [this] { cb_export_Click(); });
    connect(closeButton, &QPushButton::clicked, this, [this] { close(); });

    // Comes last because load uses the label, the model, the table and the header's sort state.
    load();
}

// Both load's failures and its totals end up in this one label, so each call replaces the text
// before it.
void frmHistory::showStatus(const std::string& text) {
    m_lblHistory->setText(shownLines(text));
}

void frmHistory::load() {
    // Both stores are emptied together, because the keys in the model are indexes into m_rows.
    // They are cleared before anything can fail, so an error leaves an empty table rather than old
    // rows. setRowCount(0) keeps the column headings.
    m_rows.clear();
    m_model->setRowCount(0);
    const std::filesystem::path runsFolder = m_workingFolder / burst::kRunsFolder;

    // Runs are looked up by content, so a renamed copy finds the same history and an edited
    // document does not.
    Result<std::string> sha256 = burst::hashFile(m_document);
    if (!sha256) {
        showStatus("The delivery history cannot be shown: " + sha256.error().message);
        return;
    }
    // Durability::Later: the window only reads, and a run that writes at the
    // same time goes on beside it (the ledger is in WAL mode).
    Result<burst::Ledger> ledger = burst::Ledger::open(m_workingFolder, Durability::Later);
    if (!ledger) {
        showStatus("The delivery history cannot be shown: " + ledger.error().message);
        return;
    }
    const std::vector<burst::LedgerRun> runs = ledger->runsOf(*sha256);
    for (const burst::LedgerRun& run : runs) {
        for (const burst::LedgerEntry& entry : ledger->entries(run.id)) {
            std::vector<std::string> fields = fieldsOf(run, entry);
            QList<QStandardItem*> items;
            for (int column = 0; column < kColumnCount; ++column) {
                // The cells show the recorded values escaped; the export
                // writes them as recorded.
                auto* item = new QStandardItem(shown(fields[static_cast<size_t>(column)]));
                if (column == kRunColumn) {
                    // Taken before the push_back below, the size is the index this row is about to
                    // get: 0 for the first row, 1 for the second.
                    item->setData(static_cast<qlonglong>(m_rows.size()), kSortRole);
                } else if (column == kAttemptsColumn) {
                    // Stored as a number so that 9 sorts before 10; as text, "10" would come
                    // first.
                    item->setData(entry.attempts, kSortRole);
                } else {
                    item->setData(item->text(), kSortRole);
                }
                if (column == kReplyColumn || column == kAddressesColumn) {
                    item->setToolTip(item->text());
                }
                items.append(item);
            }
            // The model takes ownership of the items. This and the push_back must stay paired, or
            // later keys would point at the wrong fields.
            m_model->appendRow(items);
            m_rows.push_back(std::move(fields));
        }
    }
    const QHeaderView* header = m_table->horizontalHeader();
    // Appending does not sort, so the filled model is put into the order the header's indicator
    // shows.
    m_model->sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
    m_table->resizeColumnsToContents();

    // Tests the runs, not the rows: a single run without entries is still reported, as "1 run, 0
    // recipient rows".
    if (runs.empty()) {
        showStatus("No run of this document has been recorded in " + runsFolder.string());
    } else {
        showStatus(m_document.string() + ": " + std::to_string(runs.size()) +
                   (runs.size() == 1 ? " run, " : " runs, ") + std::to_string(m_rows.size()) +
                   (m_rows.size() == 1 ? " recipient row" : " recipient rows") + " recorded in " +
                   runsFolder.string());
    }
}

std::vector<std::vector<std::string>> frmHistory::shownRows() const {
    std::vector<std::vector<std::string>> shown;
    shown.reserve(m_rows.size());
    for (int row = 0; row < m_model->rowCount(); ++row) {
        // With three rows sorted by Run descending, the top row holds key 2 and so yields
        // m_rows[2]. The item exists in each row, as load fills all columns.
        const qlonglong place = m_model->item(row, kRunColumn)->data(kSortRole).toLongLong();
        shown.push_back(m_rows[static_cast<size_t>(place)]);
    }
    return shown;
}

void frmHistory::cb_export_Click() {
    // stem() drops only the last extension: "docs/may.list.pdf" suggests
    // "docs/may.list-delivery-history.csv".
    const std::filesystem::path suggested =
        m_document.parent_path() / (m_document.stem().string() + "-delivery-history.csv");
    const QString chosen = m_fileDialog.getSaveFileName(
        this, QStringLiteral("CSV Files (*.csv)"), QStringLiteral("csv"), fromLocalPath(suggested));
    if (chosen.isEmpty()) {
        return;
    }
    // The whole text is built before the file is touched, in the order on screen at this moment.
    std::string text = burst::csvLine(historyHeading());
    for (const std::vector<std::string>& fields : shownRows()) {
        text += burst::csvLine(fields);
    }
    // Mode 0600 lets only the file's owner read or write it, which suits a list of addresses and
    // replies. Replace is passed because the save dialog has already asked about an existing file.
    Result<WriteOutcome> written = writeFileAtomically(toLocalPath(chosen), text, 0600u,
                                                       ExistingFile::Replace, "delivery history");
    // Only a failure is announced; a successful export ends without a message.
    if (!written) {
        m_prompt.message(written.error().message, "");
    }
}

}  // namespace tessaro::app
