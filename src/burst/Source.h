#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Result.h"

namespace tessaro::pdf {
class Document;
}  // namespace tessaro::pdf

namespace tessaro::burst {

class RunObserver;
class WordSource;

// The caption while a document's pages are read as it opens.
inline constexpr const char* kReadingPages = "Reading pages";
// What a run does after the reading, until its first message goes: it looks
// for the routing tags, then makes the recipients' files.
inline constexpr const char* kFindingRecipients = "Finding the recipients";
inline constexpr const char* kMakingFiles = "Making the recipients' files";

// The input document of runs: opened once, with every page's words read at
// opening and only what a run reads of each page kept (a PageDigest: the
// tag's position and the words after it), so a run, the address list and the
// routing values all read the same words, and memory does not grow with them.
class SourceDocument {
  public:
    // Opens the file as a PDF and reads every page's words, with up to
    // `threads` workers (0 = one per core). A file that is not a readable PDF,
    // or with a page that cannot be read whole (it could hold a routing tag),
    // is refused with the reason naming the file and the cause.
    // With an observer, the reading is shown as it goes: the caption
    // kReadingPages, then progress (Phase::Read) from 0 to the page count,
    // called from the reading workers one at a time.
    static Result<std::shared_ptr<SourceDocument>> open(const std::filesystem::path& path,
                                                        unsigned threads = 0,
                                                        RunObserver* observer = nullptr);
    ~SourceDocument();
    SourceDocument(const SourceDocument&) = delete;
    SourceDocument& operator=(const SourceDocument&) = delete;

    // The full path it was opened from.
    const std::filesystem::path& path() const { return m_path; }
    // The file name without its folder.
    std::string fileName() const;
    int pageCount() const;
    // What its file gets wrong that reading it worked around, naming the
    // file (pdf::Document::warnings).
    std::vector<std::string> warnings() const;
    // The words of its pages.
    WordSource& words() { return *m_words; }

    // The opened PDF, for building the outputs.
    const pdf::Document& document() const { return *m_document; }

  private:
    SourceDocument() = default;

    std::filesystem::path m_path;
    std::shared_ptr<pdf::Document> m_document;
    std::unique_ptr<WordSource> m_words;
};

// The routing values of the document, in order of first appearance (the
// address table of a scan).
std::vector<std::string> routingValues(SourceDocument& document);

// The manual-mode address list of the document, in order of first
// appearance; print pages left out.
std::vector<std::string> addressList(SourceDocument& document);

}  // namespace tessaro::burst
