#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "pdf/Errc.h"
#include "pdf/Words.h"

namespace tessaro::pdf {

// The cores this process may run on: those of its affinity mask (taskset, a
// container's CPU set), which the machine's count ignores.
unsigned usableCores();

// An opened PDF file: QPDF holds its objects (for copying pages into an
// Output), poppler reads its words. A document is read from one thread at a
// time; only readAllWords starts workers of its own.
class Document {
  public:
    // Opens the file as a readable PDF; never crashes or hangs on a damaged
    // one. Accepted means: a PDF header within the first kilobyte and an
    // end-of-file marker within the last (a file without it was cut short),
    // QPDF opens it (repairs and warnings allowed), poppler loads it, and
    // both see the same page count. Refusals carry NotFound, NotPdf,
    // Truncated, Damaged or Encrypted and the message "Cannot open PATH:
    // cause".
    static Result<std::shared_ptr<Document>> open(const std::filesystem::path& path);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The path it was opened from, and its file name without the folder.
    const std::filesystem::path& path() const;
    std::string fileName() const;
    // The pages its page tree lists, whatever count the tree's root gives.
    int pageCount() const;
    // What the file gets wrong that its reading works around, each naming
    // the file: "/path/file.pdf: its page tree says it holds 5 pages
    // (/Count) but lists 9; all 9 are read". Empty for a sound file.
    std::vector<std::string> warnings() const;

    // The words of a page (0-based) in reading order, each with the white
    // space that follows it; extracted at the first request and kept. A page
    // out of range, or one that cannot be read whole, gives no words.
    const PageWords& words(int page);
    // Empty when the page's words were read whole; otherwise why they were
    // not, naming the page (1-based) and the file: "Cannot read page 3 of
    // /path/file.pdf: its content nests graphics states more than 10000
    // deep". Such a page gives no words, yet it may hold a routing tag, so it
    // must not be taken for a page without one. Extracts the page if needed.
    std::string pageProblem(int page);
    // Extracts the words of every page now, with up to `threads` workers
    // (0 = one per core), each with its own poppler document. Fails with
    // PageUnreadable (or OutOfMemory) and the first page's problem when a
    // page cannot be read whole.
    Result<void> readAllWords(unsigned threads = 0);
    // Reads every page's words like readAllWords but keeps none: the words
    // of each page read whole go to `visit`, which is called from the
    // workers at once (each page once, in no set order), so a caller keeps
    // only what it needs of each page. Fails like readAllWords.
    // With an anchor (a word in lower case ending in a character of its own,
    // such as "xroute:"), a page may come abridged, for a caller that reads
    // of it only the first word that is the anchor in any letter case,
    // whether another word comes before it (PageWords::leadUnknown when that
    // is not known), whether a word holding the anchor's stem does, and the
    // word after it up to the first white space: most pages are then read
    // without poppler's text layout, which is most of their cost.
    Result<void> readEachPage(unsigned threads,
                              const std::function<void(int page, const PageWords& words)>& visit,
                              std::string_view anchor = {});
    // How many threads should copy this document's pages at once (each with
    // a pdf::PageCopier of its own) to copy them soonest: one per usable
    // core for a small file, fewer for a file of many objects, whose copies
    // each hold a parse of the file within a memory budget; one at least.
    unsigned parallelCopies() const;
    // Starts the parse that copies with the document itself come from afresh
    // now if copying `nextPages` more pages would: a builder calls it before
    // it takes its next value, so no value waits on the parse (see
    // PageCopier::prepare).
    void prepareCopy(std::size_t nextPages) const;
    // How many page word extractions this document has made (for tests and
    // benchmarks: kept words cost none).
    std::size_t wordExtractions() const;

    struct Impl;

  private:
    friend class Output;
    friend class PageCopier;
    friend class PageTextReader;
    explicit Document(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

class SeparateReader;

// Reads the text of a document's pages line by line (layoutText), with a
// poppler document of its own: threads that read pages at once each have a
// reader of their own, beside the document's own reads. Nothing read is
// kept, so reading a few pages of a long document costs no memory after.
class PageTextReader {
  public:
    explicit PageTextReader(const Document& document);
    ~PageTextReader();
    PageTextReader(const PageTextReader&) = delete;
    PageTextReader& operator=(const PageTextReader&) = delete;

    // The page's text (0-based), each line ending in "\n". A page out of
    // range, or one that cannot be read whole, fails with PageUnreadable (or
    // OutOfMemory): "Cannot read page 3 of /path/file.pdf: cause".
    Result<std::string> text(int page);

  private:
    std::filesystem::path m_path;
    std::unique_ptr<SeparateReader> m_reader;
};

}  // namespace tessaro::pdf
