#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PageTree.h"
#include "common/Result.h"
#include "pdf/Words.h"

class PDFDoc;

namespace tessaro::pdf {

class PageReader;

// A page's problem when reading it ran out of memory.
inline constexpr std::string_view kOutOfMemoryProblem =
    "reading its text needs more memory than is available";

// Where poppler finds a page's object: its number and generation, and its
// place in the file (the byte offset of an uncompressed object, or the object
// stream and index of a compressed one).
struct PageLocation {
    int number = 0;
    int generation = 0;
    bool found = false;
    // No page object, because poppler could not parse it (its errors refuse
    // the page), rather than because the tree holds none.
    bool unparsed = false;
    bool compressed = false;
    long long offset = 0;  // uncompressed: in the file; compressed: the object stream
    int index = 0;         // compressed: the index in the object stream
};

// What a reader needs to display a page from its object alone, without
// poppler's catalog (which keeps every page of the tree up to the furthest
// one read, about 1.5 KB each): taken from the page poppler made when the
// file was opened.
struct PageFrame {
    // The crop box as poppler settled it (clipped to the media box), and the
    // page's rotation.
    double cropX1 = 0;
    double cropY1 = 0;
    double cropX2 = 0;
    double cropY2 = 0;
    int rotate = 0;
    // A digest of the resource dictionary the page uses, so a reader can
    // tell that it found the same one.
    std::uint64_t resources = 0;
    // False when the page is displayed through the catalog after all: it has
    // annotations (which poppler draws with its page object), poppler
    // reported an error on it, or its resources nest too deep to digest.
    bool byObject = false;
};

// The words of one PDF file as poppler reads them, page by page. Each page is
// extracted at most once and kept; the object is used from one thread at a
// time, and only `prefetch` starts workers of its own.
class TextSource {
  public:
    // Files up to this size are read into memory once and shared by the
    // poppler documents of all workers (poppler's reading of a file through
    // its small buffer costs about a quarter more time) and by every QPDF
    // parse; larger files are read from disk, where the bytes cost no memory
    // of the process (a larger budget than this would take 90 MB more at
    // 50,000 statement pages).
    static constexpr std::uintmax_t kInMemoryLimit = 64u << 20;

    // Loads the file with poppler; fails when poppler cannot load it or it
    // needs a password.
    static Result<std::shared_ptr<TextSource>> load(const std::filesystem::path& path,
                                                    std::uintmax_t inMemoryLimit = kInMemoryLimit);
    // Loads the file from its bytes already read (nullptr: from disk).
    static Result<std::shared_ptr<TextSource>> load(const std::filesystem::path& path,
                                                    std::shared_ptr<const std::string> bytes);
    ~TextSource();
    TextSource(const TextSource&) = delete;
    TextSource& operator=(const TextSource&) = delete;

    int pageCount() const { return static_cast<int>(m_pages.size()); }
    // The kept words of a page, extracted now if this is the first request.
    // An index out of range gives no words.
    const PageWords& words(int page);
    // Why the page's words cannot be trusted whole (its content goes past a
    // bound of the reader, or reading it ran out of memory), extracting it
    // now if this is the first request; empty for a page read whole and for
    // an index out of range. Such a page gives no words.
    const std::string& problem(int page);
    const std::filesystem::path& path() const { return m_path; }
    // What the file gets wrong that its reading works around (a page tree
    // whose /Count disagrees with its pages), each as a cause without the
    // file: "its page tree says ...".
    const std::vector<std::string>& warnings() const { return m_warnings; }
    // Where poppler found each page's object when the file was opened.
    const std::vector<PageLocation>& pageLocations() const { return m_locations; }
    // Refuses the page for a cause found outside poppler (QPDF cannot read
    // its page object): it gives no words and `problem` gives the cause,
    // unless an earlier one was kept.
    void refusePage(int page, const std::string& cause);
    // Takes the words of a page read whole; called from the workers at once,
    // each page once.
    using PageVisitor = std::function<void(int page, const PageWords& words)>;
    // Extracts every listed page not yet extracted, with up to `threads`
    // workers (0 = one per core), each with its own poppler document. With a
    // visitor, each page's words go to it instead of being kept (only the
    // pages' problems are), so memory does not grow with the words; with an
    // anchor as well, they are read around it (extractAroundAnchor).
    void prefetch(const std::vector<int>& pages, unsigned threads,
                  const PageVisitor* visit = nullptr, std::string_view anchor = {});
    // How many page extractions this source has made.
    std::size_t extractions() const { return m_extractions.load(); }
    // Displays every page through poppler's catalog: tests compare the two
    // ways of reading a page.
    void displayThroughCatalog() { m_throughCatalog = true; }
    // How many page displays went through poppler's catalog.
    std::size_t catalogDisplays() const { return m_catalogDisplays.load(); }

  private:
    TextSource(std::filesystem::path path, std::shared_ptr<const std::string> bytes,
               std::unique_ptr<PDFDoc> document, std::optional<int> settledPages);
    // Fails when poppler's pages are not the ones the page tree lists.
    Result<void> checkPages(const std::vector<PageTree::Page>& listed) const;

    std::filesystem::path m_path;
    // The file's bytes when it is small enough to be read once; the poppler
    // documents read from them, so they must outlive the documents.
    std::shared_ptr<const std::string> m_bytes;
    // The page count every poppler document of the file is given, when the
    // root of its page tree gives another (see settlePageCount).
    std::optional<int> m_settledPages;
    std::vector<std::string> m_warnings;
    // The reader of the calling thread, made at its first request.
    std::unique_ptr<PageReader> m_reader;
    PageReader& reader();
    // A poppler document of this file for one more reader.
    std::unique_ptr<PageReader> newReader() const;
    std::vector<PageWords> m_pages;
    // The objects of the file's cross-reference table, which each reader's
    // poppler document holds a table of.
    std::size_t m_objects = 0;
    std::vector<PageLocation> m_locations;
    std::vector<PageFrame> m_frames;
    // Keeps the outcome of a page's extraction.
    void keep(std::size_t index, Result<PageWords> words);
    // Keeps it, or hands the words to the visitor and keeps the problem.
    void settle(std::size_t index, Result<PageWords> words, const PageVisitor* visit);
    // The listed pages `prefetch` has to read, in order, each once.
    std::vector<int> toRead(const std::vector<int>& pages, const PageVisitor* visit) const;
    // How many workers read `pages` pages with up to `threads` of them.
    std::size_t workersFor(std::size_t pages, unsigned threads) const;
    // Refuses the pages not read yet for want of memory.
    void refuseUnread(const std::vector<int>& pages);

    // Per page: not read yet, its words kept, or its words handed to a
    // visitor (its problem known, its words not kept).
    static constexpr char kNotRead = 0;
    static constexpr char kKept = 1;
    static constexpr char kHandedOver = 2;
    std::vector<char> m_done;
    std::vector<std::string> m_problems;
    std::atomic<std::size_t> m_extractions{0};
    bool m_throughCatalog = false;
    mutable std::atomic<std::size_t> m_catalogDisplays{0};
    friend class PageReader;
    friend class SeparateReader;
};

// Reads pages of a source with a poppler document of its own, made at its
// first page, for a thread that reads pages while others read theirs (each
// thread has one); nothing it reads is kept.
class SeparateReader {
  public:
    explicit SeparateReader(std::shared_ptr<const TextSource> source);
    ~SeparateReader();
    SeparateReader(const SeparateReader&) = delete;
    SeparateReader& operator=(const SeparateReader&) = delete;

    // The boxes of the page's words in poppler's reading order; fails with
    // the cause when the page cannot be read whole or is out of range.
    Result<std::vector<WordBox>> boxes(int page);

  private:
    std::shared_ptr<const TextSource> m_source;
    std::unique_ptr<PageReader> m_reader;
};

// Sets up poppler's global parameters and shared drawing state once for the
// process, with its messages on standard error turned off (damaged files
// make many). Called before any poppler document is loaded; safe to call
// from any thread.
void quietPoppler();

// The file's bytes when it is no larger than `limit`, else nullptr.
std::shared_ptr<const std::string> readSmallFile(const std::filesystem::path& path,
                                                 std::uintmax_t limit);

}  // namespace tessaro::pdf
