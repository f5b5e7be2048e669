#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::pdf {

class App;
class Document;
class JSObject;

// Save type for a complete, garbage-collected save (full save 1 + collect
// garbage 32).
inline constexpr int kSaveFull = 33;

// A document the engine holds open for the user, with its window title.
class View {
  public:
    View(std::shared_ptr<Document> document, std::string title);

    std::shared_ptr<Document> GetPDDoc() const { return m_document; }
    const std::string& GetTitle() const { return m_title; }

  private:
    std::shared_ptr<Document> m_document;
    std::string m_title;
};

// The engine application: creates documents and keeps the list of open views,
// first opened first. There is no engine window, so Show has nothing to show.
class App : public std::enable_shared_from_this<App> {
  public:
    static std::shared_ptr<App> create();
    ~App();

    void Show();
    int GetNumAVDocs() const;
    // The view at the index, or nullptr when there is none.
    std::shared_ptr<View> GetAVDoc(int index) const;
    // Closes every open view and its document.
    bool CloseAllDocs();
    // Closes everything; the application object stays usable for tests.
    bool Exit();

    // A new, empty document object bound to this application.
    std::shared_ptr<Document> CreateDocument();

    // Used by Document::OpenAVDoc.
    void addView(std::shared_ptr<View> view);

  private:
    App() = default;
    std::vector<std::shared_ptr<View>> m_views;
};

// One PDF document: QPDF holds its objects, poppler reads its words.
// Every operation that can fail returns false and keeps the reason, which
// names the file and the cause, in LastError().
class Document : public std::enable_shared_from_this<Document> {
  public:
    explicit Document(std::weak_ptr<App> app);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // True when the file was accepted as a readable PDF. A text file, an empty
    // file, a truncated or damaged file, or one encrypted with a password gives
    // false with the reason kept; never a crash or a hang. Accepted means: a
    // PDF header within the first kilobyte and an end-of-file marker within
    // the last (a file without it was cut short), QPDF opens it (repairs and
    // warnings allowed), poppler loads it, and both see the same page count.
    bool Open(const std::filesystem::path& path);
    bool Close();
    bool IsOpen() const;

    // The file name (without folder) of the opened file; empty when none.
    std::string GetFileName() const;
    const std::filesystem::path& GetPath() const;

    // Makes the document an open view of its application, with that title.
    bool OpenAVDoc(const std::string& title);

    int GetNumPages() const;

    // Copies numPages pages of source, from startPage (0-based), in after page
    // insertAfter (-1 = before the first page). Bookmarks are never copied.
    bool InsertPages(int insertAfter, Document& source, int startPage, int numPages, int bookmarks);
    // Removes the pages first..last (0-based, inclusive).
    bool DeletePages(int first, int last);

    // Save type 33 writes a complete file with only the objects still
    // reachable, atomically (temporary file, then rename), keeping link
    // annotations, with a PDF version no lower than that of any source
    // document. A save onto the file the document was opened from changes
    // nothing and succeeds. Every save type writes the complete file (there
    // is no incremental save); stream data is copied as it stands.
    bool Save(int saveType, const std::filesystem::path& path);

    // The document's script object, or nullptr when no document is open (or
    // the document is not held by a shared_ptr, which the object needs).
    std::shared_ptr<JSObject> GetJSObject();

    const std::string& LastError() const { return m_lastError; }

    // How many page word extractions the document's own file has cost so
    // far (for tests and benchmarks: kept words cost none).
    std::size_t wordExtractions() const;

    struct Impl;

  private:
    friend class JSObject;
    std::weak_ptr<App> m_app;
    std::unique_ptr<Impl> m_impl;
    std::string m_lastError;
};

// The script object of a document: page count and the words of each page.
// Words come in reading order, each carrying the white space that follows it.
// A page's words are extracted once and kept by the document, so repeated
// requests cost no new extraction.
class JSObject {
  public:
    explicit JSObject(std::shared_ptr<Document> document);

    int numPages() const;
    // 0 for a page number out of range.
    int getPageNumWords(int page);
    // The word with its trailing white space; the empty text for an index or
    // page out of range. strip is accepted for the engine's signature and
    // must be false.
    std::string getPageNthWord(int page, int word, bool strip = false);

    // Extracts the words of every page now, with up to `threads` workers
    // (0 = one per core), each with its own poppler document; results are
    // merged in page order. Later word requests read the kept words. The
    // engine uses at most four workers, and one per eight pages: more gain
    // little and each costs some megabytes. False when a page cannot be read
    // whole (see getPageProblem); the document's LastError() then names the
    // first such page, as getPageProblem gives it.
    bool prefetchAllPages(unsigned threads = 0);

    // Empty when the page's words were read whole; otherwise why they were
    // not, naming the file and the page (1-based): "Cannot read page 3 of
    // /path/file.pdf: its content nests graphics states more than 10000
    // deep". Such a page gives no words, yet it may hold a routing tag, so it
    // must not be taken for a page without one. Extracts the page if needed.
    std::string getPageProblem(int page);

  private:
    std::shared_ptr<Document> m_document;
};

}  // namespace tessaro::pdf
