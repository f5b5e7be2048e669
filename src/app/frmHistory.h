#pragma once

#include <QDialog>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Seams.h"
#include "common/Prompt.h"

class QLabel;
class QStandardItemModel;
class QTableView;

namespace tessaro::app {

// The columns of the delivery history, as its header and its CSV heading.
const std::vector<std::string>& historyHeading();

// The Delivery History window: one row per recipient row of every run the
// working folder's ledger holds of a document's content (its SHA-256), in
// the order the runs recorded them until a header click sorts them. The
// ledger is read once when the window opens, on a connection of its own, so
// a run that writes meanwhile is not held up. Export CSV writes the rows in
// the order shown.
class frmHistory : public QDialog {
    Q_OBJECT

  public:
    // The export asks the file dialog where to write; a file that cannot be
    // read or written is said in a box of the prompt.
    frmHistory(std::filesystem::path workingFolder, std::filesystem::path document, Prompt& prompt,
               FileDialog& fileDialog, QWidget* parent = nullptr);

    // Reads the document's rows from the ledger afresh, keeping the order
    // the header last chose.
    void load();
    // Asks for a file and writes the shown rows into it as CSV, under a
    // heading of the column names.
    void cb_export_Click();
    // The rows in the order shown, each as its column texts.
    std::vector<std::vector<std::string>> shownRows() const;

  private:
    void showStatus(const std::string& text);

    std::filesystem::path m_workingFolder;
    std::filesystem::path m_document;
    Prompt& m_prompt;
    FileDialog& m_fileDialog;
    // Each row's fields as the ledger holds them, in the order they were
    // read; the model's rows point into it, so an export writes the bytes
    // read rather than their shown form.
    std::vector<std::vector<std::string>> m_rows;
    QStandardItemModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    QLabel* m_lblHistory = nullptr;
};

}  // namespace tessaro::app
