/*
 * Runs the splitting of one open PDF into a file per routing value and the mailing of those files.
 * FindBtn_Click is the run: it clears the per-run state, locks the working folder, checks the log
 * and the cover, scans the document, and then calls BurstAddress for each value. The scan fills
 * the page index and page values, from which valueGroups builds its page lists on first use, so a
 * scan has to come before any value is processed. Texts, choices and messages pass through the
 * Host, and m_printMode switches the same path to building the print document, which is not
 * mailed.
 */
#include "burst/Session.h"

#include <system_error>
#include <utility>

#include "burst/FileStem.h"
#include "burst/FolderLock.h"
#include "burst/ProcessLog.h"
#include "common/AppInfo.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "mail/Dispatch.h"
#include "settings/Settings.h"
#include "settings/Templates.h"

namespace tessaro::burst {
namespace {

// The first two repeat captions that scanPages emits, so the status line reads the same during the
// scan and during each value's step; change them together.
constexpr const char* kSearching = "Search ... ";
constexpr const char* kNotFound = "Not found in the document";
constexpr const char* kRunStopped = "The run has been stopped.";
constexpr const char* kNothingSent = "No file was saved and no email was sent for this value.";

std::string totalFound(int count) {
    return "Total found: " + std::to_string(count);
}

std::string folderText(const std::filesystem::path& folder) {
    return folder.string();
}

// Compares the files themselves, not their spelling, so a link to the same file matches. An error,
// such as neither file existing yet, counts as not the same.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

}  // namespace

// Loading here means m_engine is set before any other method can use it.
Session::Session(SessionOptions options) : m_options(std::move(options)) {
    load();
}

Session::~Session() = default;

// Can run again on a live session: the old engine's documents are closed before it is replaced,
// and the page data and groups that described them are dropped.
void Session::load() {
    m_mailClientCode = settings::readIni(m_options.workingFolder);
    if (m_engine) {
        m_engine->CloseAllDocs();
    }
    m_engine = pdf::App::create();
    m_pageIndex.clear();
    m_pageValues.clear();
    m_runGroups.reset();
    m_printRunGroups.reset();
    m_engine->Show();
    // A document the new engine already shows is closed as well, so the session starts with none.
    if (m_engine->GetNumAVDocs() > 0) {
        m_sourceDoc = m_engine->GetAVDoc(0)->GetPDDoc();
    }
    m_printMode = false;
    if (m_sourceDoc) {
        m_sourceDoc->Close();
    }
    m_engine->CloseAllDocs();
    m_sourceDoc.reset();
    m_pdfPath.clear();
}

void Session::unload() {
    if (m_engine->GetNumAVDocs() > 0) {
        m_engine->CloseAllDocs();
    }
    m_engine->Exit();
    m_sourceDoc.reset();
    m_pageIndex.clear();
    m_pageValues.clear();
}

Result<std::string> Session::openDocument(const std::filesystem::path& path) {
    m_engine->Show();
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    // When no absolute path can be made, the path is tried as it was given.
    if (ec) {
        full = path;
    }
    // The new document is opened beside the current one, which is let go only after every check
    // has passed. A failure up to that point leaves the session with the document it had.
    auto document = m_engine->CreateDocument();
    if (!document->Open(full)) {
        return fail(document->LastError());
    }
    // Every page's words are read here, once: a page that cannot be read
    // whole could hold a routing tag, so such a document is refused rather
    // than have that page taken for an untagged one.
    std::shared_ptr<pdf::JSObject> script = document->GetJSObject();
    if (script && !script->prefetchAllPages(m_options.threads)) {
        // The cause is copied before the document is closed.
        std::string reason = document->LastError();
        document->Close();
        return fail(reason);
    }
    // The run works on the engine's first view: the earlier documents go, so
    // the run, the address list and the window all mean the document just
    // opened.
    m_engine->CloseAllDocs();
    document->OpenAVDoc(full.string());
    m_sourceDoc = document;
    m_pdfPath = full;
    return document->GetFileName();
}

void Session::closeDocument() {
    if (m_engine->GetNumAVDocs() > 0) {
        m_engine->CloseAllDocs();
    }
    m_sourceDoc.reset();
    m_pdfPath.clear();
    m_pageIndex.clear();
    m_pageValues.clear();
}

// Prefers the document the session holds and falls back to the engine's first view, the one a run
// would take. Null means nothing is open.
std::shared_ptr<pdf::Document> Session::inputDocument() const {
    if (m_sourceDoc) {
        return m_sourceDoc;
    }
    if (m_engine->GetNumAVDocs() > 0) {
        return m_engine->GetAVDoc(0)->GetPDDoc();
    }
    return nullptr;
}

// Marks the report and keeps the window as it is, without the closing question, so the user can
// correct the input and start again.
RunEnd Session::endEarly() {
    m_report.endedEarly = true;
    return RunEnd::Stay;
}

// Counts and shows the failure without ending the run; the loop in FindBtn_Click goes on with the
// next value.
void Session::failValue(Host& host, const std::string& text) {
    ++m_report.valuesFailed;
    host.message(text, appTitle());
}

RunEnd Session::closingQuestion(Host& host) {
    const Answer answer =
        host.question("Your Processing has been Completed.\rWould you like to Exit?", appTitle());
    if (answer == Answer::Yes) {
        return RunEnd::Exit;
    }
    // Any answer but Yes clears the page data and the path, so nothing of the finished run is
    // taken for the next one.
    m_pageIndex.clear();
    m_pageValues.clear();
    m_pdfPath.clear();
    return RunEnd::Reset;
}

// Opens the cover once before any value is processed, so a bad cover stops the run with one
// message instead of one per value. m_coverPath must be set first.
std::optional<std::string> Session::coverProblem() {
    const std::string folder = folderText(m_options.workingFolder);
    std::error_code ec;
    if (!std::filesystem::exists(m_coverPath, ec)) {
        return "Please ensure that you have HEADER.pdf in " + folder + " folder.";
    }
    auto cover = m_engine->CreateDocument();
    if (!cover->Open(m_coverPath)) {
        return "Tessaro cannot open the cover document " + m_coverPath.string() + ".\r" +
               cover->LastError() + "\rPlease ensure that you have a valid HEADER.pdf in " +
               folder + " folder.";
    }
    cover->Close();
    return std::nullopt;
}

std::vector<std::string> Session::scan(Host& host) {
    m_pageIndex.clear();
    m_pageValues.clear();
    // The groups are built from the page data just cleared; kept, they would hand out the page
    // numbers of the previous scan.
    m_runGroups.reset();
    m_printRunGroups.reset();
    auto script = m_sourceDoc ? m_sourceDoc->GetJSObject() : nullptr;
    if (!script) {
        return {};
    }
    script->prefetchAllPages(m_options.threads);
    ScriptWordSource words(script);
    ScanResult found =
        scanPages(words, [&host](const std::string& caption) { host.setStatus(caption); });
    m_pageIndex = std::move(found.pageIndex);
    m_pageValues = std::move(found.pageValues);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(found.addressTable);
}

// Builds the groups once per scan, so each value costs a lookup instead of a pass over the
// document. The two modes keep separate groups because a print run reads each value from three
// words, not eight, and can arrive at other keys.
const ValueGroups& Session::valueGroups(const std::shared_ptr<pdf::JSObject>& script) {
    if (!m_printMode) {
        if (!m_runGroups) {
            m_runGroups = groupPagesByValue(
                m_pageIndex, [this](int page, int) { return m_pageValues.at(page); });
        }
        return *m_runGroups;
    }
    if (!m_printRunGroups) {
        ScriptWordSource words(script);
        m_printRunGroups = groupPagesByValue(m_pageIndex, [&words](int page, int tagIndex) {
            return ExtractTagAddress(words, page, tagIndex, kPrintRunValueWords);
        });
    }
    return *m_printRunGroups;
}

RunEnd Session::FindBtn_Click(Host& host) {
    // Name clashes are judged within one run, and the list of names in the folder is made anew, so
    // files added or removed between runs are seen.
    m_report = RunReport{};
    m_savedByName.clear();
    m_outputNames.reset();
    const std::string title = appTitle();
    const std::string folder = folderText(m_options.workingFolder);

    if (m_engine->GetNumAVDocs() == 0) {
        host.setDocumentName("");
        host.message("Please open a PDF file.", title);
        m_report.endedEarly = true;
        return closingQuestion(host);
    }
    // A subject still at its placeholder stops the run before the lock or the log is touched.
    // printpdf_Click passes because it sets a subject of its own first.
    if (host.subject() == settings::kSubjectPlaceholder) {
        host.message("Please Enter a Subject Heading before Processing", title);
        host.focusSubject();
        return endEarly();
    }
    std::shared_ptr<pdf::View> view = m_engine->GetAVDoc(0);
    m_sourceDoc = view->GetPDDoc();
    host.setDocumentName(view->GetTitle());

    // Two runs on one working folder would overwrite each other's files
    // between save and send; the second one changes nothing.
    FolderLock lock = FolderLock::acquire(m_options.workingFolder);
    if (lock.status() == FolderLock::Status::Busy) {
        host.message("Another Tessaro run is processing in " + folder +
                         " folder.\rPlease wait until it has finished, then try again.",
                     title);
        return endEarly();
    }
    if (lock.status() == FolderLock::Status::Failed) {
        host.message("Tessaro cannot lock the working folder " + folder + " with " +
                         lock.path().string() + ": " + lock.cause() + ".\r" + kRunStopped,
                     title);
        return endEarly();
    }

    // Created only once the lock is held, so a run that is turned away starts no log.
    Result<ProcessLog> log = ProcessLog::create(m_options.logFolder);
    if (!log) {
        host.message(log.error().message + "\r" + kRunStopped, title);
        return endEarly();
    }
    // Shows the failure itself and returns false; callers only have to stop, so a run doesn't go
    // on once a log line could not be written.
    auto writeLog = [&](const std::string& line) {
        Result<void> written = log->writeLine(line);
        if (!written) {
            host.message(written.error().message + "\r" + kRunStopped, title);
        }
        return written.ok();
    };

    // Set before the check below, and used again by outputPath to protect the cover and by
    // BurstAddress as the base of each output.
    m_coverPath = findEntry(m_options.workingFolder, kCoverFileName);
    if (std::optional<std::string> problem = coverProblem()) {
        host.message(*problem, title);
        return endEarly();
    }
    if (!writeLog(std::string(kLogTimePrefix) + formatLocalTime(m_options.clock())) ||
        !writeLog(std::string(kLogListHeading))) {
        return endEarly();
    }

    // Fills the page data that BurstAddress depends on, so it runs in manual and print mode too,
    // where the returned table is not used for choosing values.
    const std::vector<std::string> addressTable = scan(host);

    // A print run builds the print document whatever the mode.
    if (host.manualMode() && !m_printMode) {
        host.setCurrentValue(host.chosenAddress());
        if (host.currentValue().empty()) {
            host.message("Please Select an email address or type an email", title);
            host.focusAddressList();
            return endEarly();
        }
        BurstAddress(host);
    } else if (!m_printMode) {
        if (addressTable.empty()) {
            const std::string path = m_pdfPath.empty() ? view->GetTitle() : m_pdfPath.string();
            host.message("Cannot Process " + path + ".\rFile contains no valid xroute tags.",
                         title);
            m_pageIndex.clear();
            m_pageValues.clear();
            return endEarly();
        }
        host.setCurrentValue(addressTable.front());
        if (addressTable.front().empty()) {
            m_report.endedEarly = true;
            host.message("Please input a word", title);
        } else {
            for (const std::string& value : addressTable) {
                host.setCurrentValue(value);
                // The value is logged before its files are made, so the log names the value being
                // worked on even if its step then fails.
                if (!writeLog(std::string(kLogValuePrefix) + value)) {
                    return endEarly();
                }
                BurstAddress(host);
            }
        }
    }
    if (m_printMode) {
        host.setCurrentValue(std::string(kPrintValue));
        BurstAddress(host);
    }
    // The files are done: another run may start while the question waits.
    lock.release();
    return closingQuestion(host);
}

// The mode is set before the run and cleared after it, since an early end returns without reaching
// the reset in BurstAddress.
RunEnd Session::printpdf_Click(Host& host) {
    m_printMode = true;
    host.setCurrentValue(std::string(kPrintValue));
    host.setSubject("Processing for Printing");
    const RunEnd end = FindBtn_Click(host);
    m_printMode = false;
    return end;
}

// Decides where a value's file goes, or why it may not be saved. The checks protect the cover, the
// input document and files already saved in this run, all of which a save would otherwise
// overwrite.
Result<std::filesystem::path> Session::outputPath(const std::string& value,
                                                  const std::string& stem) {
    if (std::optional<std::string> problem = stemProblem(stem)) {
        return fail(*problem);
    }
    const std::string fileName = stem + std::string(kPdfExtension);
    // As on Windows, an existing file whose name differs only in letter case
    // is the file of that name: it is replaced, not joined by a second one.
    if (!m_outputNames) {
        // Made at the first value of the run; BurstAddress adds each saved file, so later lookups
        // see those as well.
        m_outputNames.emplace(m_options.workingFolder);
    }
    const std::filesystem::path output = m_outputNames->find(fileName);
    // The name test catches any letter case of the cover's name, and the file test catches another
    // name that leads to the same file.
    if (equalsIgnoreCase(fileName, kCoverFileName) || samePath(output, m_coverPath)) {
        return fail("the file " + fileName + " would replace the cover document");
    }
    if (m_sourceDoc && samePath(output, m_sourceDoc->GetPath())) {
        return fail("the file " + fileName + " would replace the document being processed");
    }
    // Two values can share a file name ("a.b@x" and "ab@x", or two that
    // differ only in letter case); the later one must not replace the file,
    // and the outbox message, of the earlier one.
    if (auto earlier = m_savedByName.find(toLowerAscii(fileName));
        earlier != m_savedByName.end() && earlier->second.value != value) {
        return fail("the file " + earlier->second.fileName +
                    " was already saved in this run for \"" + earlier->second.value + "\"");
    }
    return output;
}

// Makes one value's document: opens the cover, appends the value's pages, saves the result under
// the value's name and mails it. Each failure is reported for this value alone, and a document
// that lacks some of its pages is neither saved nor mailed.
void Session::BurstAddress(Host& host) {
    ++m_report.valuesProcessed;
    const std::string body = host.body();
    const std::string value = host.currentValue();
    m_report.processedValues.push_back(value);

    auto output = m_engine->CreateDocument();
    if (!output->Open(m_coverPath)) {
        failValue(host, "Tessaro cannot open the cover document " + m_coverPath.string() +
                            " for \"" + printable(value) + "\".\r" + output->LastError() + "\r" +
                            kNothingSent);
        m_printMode = false;
        return;
    }
    // Taken while the output is still just the cover; after the first insertion the count would
    // include the value's pages.
    const int coverPages = output->GetNumPages();
    std::shared_ptr<pdf::JSObject> script = m_sourceDoc->GetJSObject();
    if (!script) {
        output->Close();
        m_printMode = false;
        return;
    }

    host.setStatus(kSearching);
    const int pages = script->numPages();
    const ValueGroups& groups = valueGroups(script);
    int matches = 0;
    bool pagesComplete = true;
    // A value without pages leaves matches at 0, so nothing is saved and the status ends as not
    // found.
    if (auto found = groups.find(value); found != groups.end()) {
        const std::vector<int>& matched = found->second;
        // Pages that follow each other in the input are copied with one
        // request; the captions stay one pair per page, in page order.
        size_t first = 0;
        // The list ascends, so the first page number past the end of the document ends the work.
        // Pages 2, 3, 4 and 7 become two requests: three pages from 2, then one from 7.
        while (first < matched.size() && matched[first] < pages) {
            size_t last = first;
            while (last + 1 < matched.size() && matched[last + 1] == matched[last] + 1 &&
                   matched[last + 1] < pages) {
                ++last;
            }
            for (size_t k = first; k <= last; ++k) {
                ++matches;
                host.setStatus("# " + std::to_string(matches) + " found in page " +
                               std::to_string(matched[k] + 1));
                host.setStatus(kSearching);
            }
            const int count = static_cast<int>(last - first + 1);
            // Inserts after the output's current last page, which keeps the input's page order:
            // behind a one-page cover the first request goes after page 0, and the next after page
            // 3 if three pages were added.
            if (!output->InsertPages(output->GetNumPages() - 1, *m_sourceDoc, matched[first], count,
                                     0)) {
                failValue(host, "Tessaro cannot copy pages " + std::to_string(matched[first] + 1) +
                                    " to " + std::to_string(matched[last] + 1) + " of " +
                                    m_sourceDoc->GetPath().string() + " for \"" + printable(value) +
                                    "\".\r" + output->LastError() + "\r" + kNothingSent);
                // Blocks the save below, since matches is already above 0 and would not stop it
                // alone.
                pagesComplete = false;
                break;
            }
            first = last + 1;
        }
    }

    bool mailErrorShown = false;
    if (matches >= 1 && pagesComplete) {
        const std::string stem = fileStemOf(value);
        const std::string fileName = stem + std::string(kPdfExtension);
        const Result<std::filesystem::path> target = outputPath(value, stem);
        const std::filesystem::path path = target ? *target : std::filesystem::path();
        // The conditions do the work in order: name, cover page, save. Each runs only if the one
        // before it succeeded, and path is empty only in this first branch, where it is not used.
        // The cover page is removed after the value's pages are in, so the document is not emptied
        // on the way.
        if (!target) {
            failValue(host, "Tessaro cannot save the pages of \"" + printable(value) +
                                "\": " + printable(target.error().message) + ".\r" + kNothingSent);
        } else if (host.noHeader() && coverPages >= 1 && !output->DeletePages(0, 0)) {
            failValue(host, "Tessaro cannot remove the cover page for \"" + printable(value) +
                                "\".\r" + output->LastError() + "\r" + kNothingSent);
        } else if (!output->Save(pdf::kSaveFull, path)) {
            failValue(host, "Tessaro cannot save the file " + path.string() + ".\r" +
                                output->LastError() + "\rNo email was sent for \"" +
                                printable(value) + "\".");
        } else {
            m_report.savedFiles.push_back(path);
            // The key is in lower case to match the lookup in outputPath, while the stored name is
            // the one on disk, for use in messages.
            m_savedByName[toLowerAscii(fileName)] = SavedFile{value, path.filename().string()};
            m_outputNames->add(path);
            // The print document is saved but not mailed, whether this is a print run or "print"
            // came up as a value in an ordinary run.
            if (host.currentValue() != kPrintValue && !m_printMode) {
                const mail::DispatchOutcome sent =
                    mail::dispatchMail(m_mailClientCode,
                                       mail::SendArgs{host.currentValue(), host.currentValue(),
                                                      host.subject(), body, fileName},
                                       mail::MailContext{m_options.workingFolder, &host,
                                                         m_options.outbox, m_options.clock});
                // Counts a stated failure, and also a channel that was called but didn't deliver.
                // When no channel was called and no failure is given, the value is not counted as
                // failed.
                if (!sent.failure.empty() || (sent.channelCalled && !sent.delivered)) {
                    ++m_report.valuesFailed;
                    // The dispatch's "Tessaro Mail Error:" box ends the value's
                    // step; a channel's own box returns normally.
                    mailErrorShown = sent.mailErrorShown;
                }
            }
        }
    }

    // The cover document is the base of every output and is never saved.
    output->Close();
    if (mailErrorShown) {
        // As after the mail failure box: the closing steps of this value are
        // skipped, so the status line still reads "Search ... ".
        return;
    }
    // Reports the pages found, not the success of the save, so a value whose save failed still
    // shows its total.
    host.setStatus(matches >= 1 ? totalFound(matches) : std::string(kNotFound));
    m_printMode = false;
}

// Reads the words ahead for the two listing methods below. A null result means there is no
// document or no script object, and both then return an empty list.
std::shared_ptr<pdf::JSObject> Session::inputScript() {
    std::shared_ptr<pdf::Document> document = inputDocument();
    auto script = document ? document->GetJSObject() : nullptr;
    if (script) {
        script->prefetchAllPages(m_options.threads);
    }
    return script;
}

// Uses the manual list's reading, which leaves print pages out, and doesn't touch the page data of
// a run.
std::vector<std::string> Session::Build_dropdown() {
    auto script = inputScript();
    if (!script) {
        return {};
    }
    ScriptWordSource words(script);
    return buildAddressList(words);
}

std::vector<std::string> Session::routingValues() {
    auto script = inputScript();
    if (!script) {
        return {};
    }
    ScriptWordSource words(script);
    // The same scan as the run's, with the captions discarded and only the table kept, so the
    // values are those a run would process, "print" included, and the session's page data stays as
    // it was.
    return scanPages(words, [](const std::string&) {}).addressTable;
}

}  // namespace tessaro::burst
