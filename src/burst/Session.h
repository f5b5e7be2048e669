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
#include "burst/Scan.h"
#include "common/Result.h"
#include "common/WorkingFolder.h"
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
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
};

// How a run ended, which tells the front end what to do next.
enum class RunEnd {
    Stay,   // ended early; the window stays in the document-open state
    Exit,   // Yes to the closing question: end the program
    Reset,  // No to the closing question: reset the window
};

// What the last run did, for the command line's exit status.
struct RunReport {
    // The run stopped short: no document, no subject, another run on the
    // folder, no log, no usable cover, no tags, an empty first value, no
    // address in manual mode, or a log line that could not be written.
    bool endedEarly = false;
    int valuesProcessed = 0;  // BurstAddress calls
    int valuesFailed = 0;     // a save or a mail failed, or the value was refused
    std::vector<std::filesystem::path> savedFiles;
    // The routing values handed to BurstAddress, in the order of the calls.
    std::vector<std::string> processedValues;
};

// The engine state the main window owns: the engine application, the input
// document, the page index, the mail client code and the print-run flag, with
// the processing run that works on them. The window and the command line
// drive the same object through a Host.
class Session {
  public:
    // Makes the engine application and runs load().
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
    // first view, ending with the closing question. The run holds the working
    // folder's lock from its log to its last value. On RunEnd::Reset the page
    // index and the chosen path are already emptied: the front end resets its
    // controls and calls load(); on RunEnd::Exit it calls unload().
    RunEnd FindBtn_Click(Host& host);
    // The print command: gathers the pages tagged "print" into print.pdf,
    // also in manual mode. The print-run flag is cleared when it returns.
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
    // Builds, saves and mails the pages of the routing value in the host's
    // current value.
    void BurstAddress(Host& host);
    // Checks that the cover document opens; the message for the user if not.
    std::optional<std::string> coverProblem();
    // Scans the run's document into the page index; the address table.
    std::vector<std::string> scan(Host& host);
    // The tagged pages by routing value for the current mode, worked out once
    // per scan and mode.
    const ValueGroups& valueGroups(const std::shared_ptr<pdf::JSObject>& script);
    // The value's output file in the working folder (an existing name that
    // differs only in letter case is the same file), or why it must not be
    // written.
    Result<std::filesystem::path> outputPath(const std::string& value, const std::string& stem);
    void failValue(Host& host, const std::string& text);
    RunEnd endEarly();
    RunEnd closingQuestion(Host& host);
    std::shared_ptr<pdf::Document> inputDocument() const;
    // The input document's script object with every page's words read, or
    // nullptr.
    std::shared_ptr<pdf::JSObject> inputScript();

    SessionOptions m_options;
    std::shared_ptr<pdf::App> m_engine;
    std::shared_ptr<pdf::Document> m_sourceDoc;
    std::filesystem::path m_pdfPath;
    std::filesystem::path m_coverPath;
    PageIndex m_pageIndex;
    std::map<int, std::string> m_pageValues;
    std::optional<ValueGroups> m_runGroups;
    std::optional<ValueGroups> m_printRunGroups;
    std::string m_mailClientCode;
    bool m_printMode = false;
    RunReport m_report;
    // The output files saved by the current run, by their names in lower
    // case: the value and the name as saved.
    struct SavedFile {
        std::string value;
        std::string fileName;
    };
    std::map<std::string, SavedFile> m_savedByName;
    // The working folder's names, read once per run for the output lookups.
    std::optional<FolderIndex> m_outputNames;
};

}  // namespace tessaro::burst
