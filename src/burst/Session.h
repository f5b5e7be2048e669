#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "burst/Host.h"
#include "common/Result.h"
#include "pdf/Engine.h"

namespace tessaro::burst {

struct SessionOptions {
    std::filesystem::path workingFolder;
    // Where xrouteerrlog.txt is written: the process's current folder.
    std::filesystem::path logFolder = std::filesystem::current_path();
    // When set, mail goes to .eml files in this folder instead of a channel.
    std::optional<std::filesystem::path> outbox;
    // Word-extraction workers (0 = one per core).
    unsigned threads = 0;
    std::function<std::chrono::system_clock::time_point()> clock =
        [] { return std::chrono::system_clock::now(); };
};

// How a run ended, which tells the front end what to do next.
enum class RunEnd {
    Stay,   // ended early; the window stays in the document-open state
    Exit,   // Yes to the closing question: end the program
    Reset,  // No to the closing question: reset the window
};

// What the last run did, for the command line's exit status.
struct RunReport {
    bool endedEarly = false;  // no document, no subject, no cover, no tags, no address, ...
    int valuesProcessed = 0;  // BurstAddress calls
    int valuesFailed = 0;     // a save or a mail failed, or the value was refused
    std::vector<std::filesystem::path> savedFiles;
};

// One page-index entry: the word index of the page's routing tag, or 1 with
// tagged = false for an untagged page.
struct PageEntry {
    int tagIndex = 1;
    bool tagged = false;
};
using PageIndex = std::map<int, PageEntry>;

// The engine state the main window owns: the engine application, the input
// document, the page index, the mail client code and the print-run flag, with
// the processing run that works on them. The window and the command line
// drive the same object through a Host.
class Session {
public:
    explicit Session(SessionOptions options);
    ~Session();

    // The engine side of the window's load routine: re-reads the mail client
    // code, makes a new engine application and an empty page index, clears
    // the print-run flag and the chosen path, and closes every document.
    void load();
    // The engine side of the unload routine: closes the documents and ends
    // the engine.
    void unload();

    // Opens a document as the input and gives it a view titled with its full
    // path. Returns the file name the engine reports, or why it was refused.
    Result<std::string> openDocument(const std::filesystem::path& path);
    // Closes every document the engine holds and empties the page index.
    void closeDocument();

    // The "Process PDF" command: automatic or manual run over the engine's
    // first view, ending with the closing question.
    RunEnd FindBtn_Click(Host& host);
    // The print command: gathers the pages tagged "print" into print.pdf.
    RunEnd printpdf_Click(Host& host);

    // The manual-mode address list of the open document, in order of first
    // appearance; print pages left out.
    std::vector<std::string> Build_dropdown();
    // The run's routing values of the open document, in order of first
    // appearance (the address table of a scan).
    std::vector<std::string> routingValues();

    const std::string& mailClientCode() const { return m_mailClientCode; }
    bool printMode() const { return m_printMode; }
    const PageIndex& pageIndex() const { return m_pageIndex; }
    const RunReport& lastRun() const { return m_report; }
    pdf::App& engine() { return *m_engine; }
    const SessionOptions& options() const { return m_options; }

private:
    SessionOptions m_options;
    std::shared_ptr<pdf::App> m_engine;
    std::shared_ptr<pdf::Document> m_sourceDoc;
    std::filesystem::path m_pdfPath;
    PageIndex m_pageIndex;
    std::string m_mailClientCode;
    bool m_printMode = false;
    RunReport m_report;
};

}  // namespace tessaro::burst
