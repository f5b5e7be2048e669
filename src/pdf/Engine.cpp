#include "pdf/Engine.h"

#include <qpdf/PDFVersion.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "pdf/AtomicFile.h"
#include "pdf/TextSource.h"

namespace tessaro::pdf {
namespace {

// Readers accept a header within the first kilobyte and an end marker within
// the last one.
constexpr std::streamoff kFrameWindow = 1024;

// Where a page's words come from: a page of a file that poppler reads.
struct PageOrigin {
    std::shared_ptr<TextSource> text;
    int page = 0;
};

// Checks that the file looks like a whole PDF before any parser sees it: a
// file without its end marker has been cut short, and the pages that parsers
// would recover from it might be missing some.
Result<void> checkFrame(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        return fail(error.message());
    }
    if (!std::filesystem::is_regular_file(status)) {
        return fail("it is not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("it cannot be read");
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size <= 0) {
        return fail("the file is empty");
    }
    std::string head(static_cast<std::size_t>(std::min(size, kFrameWindow)), '\0');
    in.seekg(0);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (!in || head.find("%PDF-") == std::string::npos) {
        return fail("it is not a PDF file (no PDF header)");
    }
    std::string tail(head.size(), '\0');
    in.seekg(size - static_cast<std::streamoff>(tail.size()));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!in || tail.find("%%EOF") == std::string::npos) {
        return fail("the file is truncated (no end-of-file marker)");
    }
    return {};
}

PDFVersion versionOf(QPDF& qpdf) {
    std::string text = qpdf.getPDFVersion();
    int major = 1;
    int minor = 0;
    std::size_t dot = text.find('.');
    try {
        major = std::stoi(text.substr(0, dot));
        if (dot != std::string::npos) {
            minor = std::stoi(text.substr(dot + 1));
        }
    } catch (const std::exception&) {
        major = 1;
        minor = 0;
    }
    return PDFVersion(major, minor, qpdf.getExtensionLevel());
}

// True when the object is already one of the document's pages (a source page
// copied in before comes back as the same object).
bool isPageOf(QPDF& qpdf, const QPDFObjectHandle& page) {
    const QPDFObjGen id = page.getObjGen();
    const std::vector<QPDFObjectHandle>& pages = qpdf.getAllPages();
    return std::any_of(pages.begin(), pages.end(),
                       [&](const QPDFObjectHandle& other) { return other.getObjGen() == id; });
}

std::string describe(const std::exception& error) {
    if (const auto* qpdfError = dynamic_cast<const QPDFExc*>(&error)) {
        return qpdfError->getMessageDetail();
    }
    return error.what();
}

// Reads a just-written file back as cheaply as it can be checked: it must open
// without repair (its cross-reference table and trailer whole) and its page
// tree must count the pages written. Catches a writer fault before the file
// is mailed; walking the whole page tree would cost four times as much.
Result<void> checkWritten(const std::filesystem::path& path, std::size_t pages) {
    try {
        QPDF written;
        written.setSuppressWarnings(true);
        written.processFile(path.c_str());
        QPDFObjectHandle count = written.getRoot().getKey("/Pages").getKey("/Count");
        if (written.anyWarnings()) {
            return fail("the written file does not read back without repair");
        }
        if (!count.isInteger() || count.getIntValue() != static_cast<long long>(pages)) {
            return fail("the written file does not read back with its " + std::to_string(pages) +
                        " pages");
        }
    } catch (const std::exception& error) {
        return fail("the written file does not read back (" + describe(error) + ")");
    }
    return {};
}

// Why QPDF cannot be trusted to copy each page whole, empty for a sound
// page. QPDF repairs what it can: a page object it cannot parse (a
// dictionary nested too deep) becomes null, and so does a resource
// dictionary or content stream it cannot parse, so the page would be copied
// without its text while poppler reads it. A repair that keeps the object
// (a stream length found by scanning, a missing "endobj") is not a loss.
// The cause carries QPDF's first warning about the page, when there is one.
std::vector<std::string> qpdfPageProblems(QPDF& qpdf, const std::vector<QPDFObjectHandle>& pages) {
    std::vector<std::string> problems(pages.size());
    for (std::size_t page = 0; page < pages.size(); ++page) {
        qpdf.getWarnings();
        QPDFObjectHandle object = pages[page];
        std::string problem;
        if (!object.isDictionary()) {
            problem = "QPDF cannot read its page object";
        } else {
            QPDFObjectHandle resources = object.getKey("/Resources");
            if (!resources.isNull() && !resources.isDictionary()) {
                problem = "QPDF cannot read its resources";
            } else if (resources.isDictionary()) {
                for (const std::string& key : resources.getKeys()) {
                    QPDFObjectHandle category = resources.getKey(key);
                    if ((key == "/Font" || key == "/XObject") && !category.isDictionary()) {
                        problem = "QPDF cannot read its resources (" + key + ")";
                        break;
                    }
                }
            }
            QPDFObjectHandle contents = object.getKey("/Contents");
            bool whole = contents.isNull() || contents.isStream();
            if (contents.isArray()) {
                whole = true;
                for (int k = 0; k < contents.getArrayNItems(); ++k) {
                    whole = whole && contents.getArrayItem(k).isStream();
                }
            }
            if (problem.empty() && !whole) {
                problem = "QPDF cannot read its content streams";
            }
        }
        std::vector<QPDFExc> warnings = qpdf.getWarnings();
        if (!problem.empty() && !warnings.empty()) {
            problem += " (" + warnings.front().getMessageDetail() + ")";
        }
        problems[page] = std::move(problem);
    }
    return problems;
}

}  // namespace

struct Document::Impl {
    std::filesystem::path path;
    // Documents whose pages were copied in: their files feed the copied
    // streams until this document is saved. Declared before `qpdf`, so they
    // outlive it.
    std::set<std::shared_ptr<QPDF>> sources;
    std::shared_ptr<QPDF> qpdf;
    std::shared_ptr<TextSource> text;
    // Where each current page's words come from, in page order.
    std::vector<PageOrigin> origins;
    // The highest version of this file and of every document pages came from.
    PDFVersion version;
};

View::View(std::shared_ptr<Document> document, std::string title)
    : m_document(std::move(document)), m_title(std::move(title)) {}

std::shared_ptr<App> App::create() {
    return std::shared_ptr<App>(new App());
}

App::~App() = default;

void App::Show() {}

int App::GetNumAVDocs() const {
    return static_cast<int>(m_views.size());
}

std::shared_ptr<View> App::GetAVDoc(int index) const {
    if (index < 0 || index >= GetNumAVDocs()) {
        return nullptr;
    }
    return m_views[static_cast<std::size_t>(index)];
}

bool App::CloseAllDocs() {
    std::vector<std::shared_ptr<View>> views;
    views.swap(m_views);
    for (const std::shared_ptr<View>& view : views) {
        if (std::shared_ptr<Document> document = view->GetPDDoc()) {
            document->Close();
        }
    }
    return true;
}

bool App::Exit() {
    return CloseAllDocs();
}

std::shared_ptr<Document> App::CreateDocument() {
    return std::make_shared<Document>(weak_from_this());
}

void App::addView(std::shared_ptr<View> view) {
    m_views.push_back(std::move(view));
}

Document::Document(std::weak_ptr<App> app) : m_app(std::move(app)) {}

Document::~Document() = default;

bool Document::Open(const std::filesystem::path& path) {
    Close();
    m_lastError.clear();
    auto refuse = [&](const std::string& cause) {
        m_lastError = "Cannot open " + path.string() + ": " + cause;
        return false;
    };
    if (Result<void> frame = checkFrame(path); !frame) {
        return refuse(frame.error().message);
    }
    auto qpdf = std::make_shared<QPDF>();
    std::size_t qpdfPages = 0;
    std::vector<std::string> pageProblems;
    try {
        qpdf->setSuppressWarnings(true);
        qpdf->processFile(path.c_str());
        qpdf->getWarnings();
        const std::vector<QPDFObjectHandle>& pages = qpdf->getAllPages();
        qpdfPages = pages.size();
        pageProblems = qpdfPageProblems(*qpdf, pages);
    } catch (const QPDFExc& error) {
        if (error.getErrorCode() == qpdf_e_password) {
            return refuse("it is encrypted with a password");
        }
        return refuse("it is damaged beyond repair (" + error.getMessageDetail() + ")");
    } catch (const std::exception& error) {
        return refuse("it is damaged beyond repair (" + std::string(error.what()) + ")");
    }
    Result<std::shared_ptr<TextSource>> text = TextSource::load(path);
    if (!text) {
        return refuse(text.error().message);
    }
    // Words are read with poppler and pages are copied with QPDF: when the
    // two disagree on the pages, a word's page could not be trusted.
    if (static_cast<std::size_t>(text.value()->pageCount()) != qpdfPages) {
        return refuse("its page tree is damaged (QPDF finds " + std::to_string(qpdfPages) +
                      " pages, poppler " + std::to_string(text.value()->pageCount()) + ")");
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->qpdf = std::move(qpdf);
    impl->text = std::move(text.value());
    impl->version = versionOf(*impl->qpdf);
    for (std::size_t page = 0; page < pageProblems.size(); ++page) {
        if (!pageProblems[page].empty()) {
            impl->text->refusePage(static_cast<int>(page), pageProblems[page]);
        }
    }
    for (int page = 0; page < impl->text->pageCount(); ++page) {
        impl->origins.push_back(PageOrigin{impl->text, page});
    }
    m_impl = std::move(impl);
    return true;
}

bool Document::Close() {
    m_impl.reset();
    return true;
}

bool Document::IsOpen() const {
    return m_impl != nullptr;
}

std::string Document::GetFileName() const {
    return m_impl ? m_impl->path.filename().string() : std::string();
}

const std::filesystem::path& Document::GetPath() const {
    static const std::filesystem::path kNone;
    return m_impl ? m_impl->path : kNone;
}

bool Document::OpenAVDoc(const std::string& title) {
    std::shared_ptr<App> app = m_app.lock();
    std::shared_ptr<Document> self = weak_from_this().lock();
    if (!IsOpen()) {
        m_lastError = "Cannot show " + title + ": no document is open";
        return false;
    }
    if (!app || !self) {
        m_lastError = "Cannot show " + GetPath().string() + ": the engine has ended";
        return false;
    }
    app->addView(std::make_shared<View>(self, title));
    return true;
}

int Document::GetNumPages() const {
    return m_impl ? static_cast<int>(m_impl->origins.size()) : 0;
}

bool Document::InsertPages(int insertAfter, Document& source, int startPage, int numPages,
                           int /*bookmarks*/) {
    auto refuse = [&](const std::string& cause) {
        m_lastError = "Cannot insert pages " + std::string(source.IsOpen() ? "of " : "") +
                      source.GetPath().string() + " into " + GetPath().string() + ": " + cause;
        return false;
    };
    if (!IsOpen()) {
        return refuse("no document is open");
    }
    if (!source.IsOpen()) {
        return refuse("the source document is not open");
    }
    const long long sourcePages = source.GetNumPages();
    if (insertAfter < -1 || insertAfter >= GetNumPages()) {
        return refuse("there is no page " + std::to_string(insertAfter) + " to insert after");
    }
    if (numPages < 1 || startPage < 0 ||
        static_cast<long long>(startPage) + numPages > sourcePages) {
        return refuse("pages " + std::to_string(startPage) + " to " +
                      std::to_string(static_cast<long long>(startPage) + numPages - 1) +
                      " are not all in a document of " + std::to_string(sourcePages) + " pages");
    }
    QPDF& destination = *m_impl->qpdf;
    Impl& from = *source.m_impl;
    // The source's pages; copied only when they are this document's own,
    // since inserting changes that list.
    std::vector<QPDFObjectHandle> ownPages;
    if (from.qpdf == m_impl->qpdf) {
        ownPages = from.qpdf->getAllPages();
    }
    const std::vector<QPDFObjectHandle>& pages =
        from.qpdf == m_impl->qpdf ? ownPages : from.qpdf->getAllPages();
    std::vector<PageOrigin> origins(from.origins.begin() + startPage,
                                    from.origins.begin() + startPage + numPages);
    try {
        for (int k = 0; k < numPages; ++k) {
            QPDFObjectHandle page = pages[static_cast<std::size_t>(startPage + k)];
            if (from.qpdf.get() == m_impl->qpdf.get()) {
                // A page already in the tree gets a new page object of its own.
                page = destination.makeIndirectObject(page.shallowCopy());
            } else {
                page = destination.copyForeignObject(page);
                if (isPageOf(destination, page)) {
                    page = destination.makeIndirectObject(page.shallowCopy());
                }
            }
            int position = insertAfter + 1 + k;
            if (position == 0) {
                destination.addPage(page, true);
            } else {
                destination.addPageAt(
                    page, false, destination.getAllPages()[static_cast<std::size_t>(position - 1)]);
            }
            m_impl->origins.insert(m_impl->origins.begin() + position,
                                   origins[static_cast<std::size_t>(k)]);
        }
    } catch (const std::exception& error) {
        return refuse(describe(error));
    }
    if (from.qpdf != m_impl->qpdf) {
        m_impl->sources.insert(from.qpdf);
        m_impl->sources.insert(from.sources.begin(), from.sources.end());
    }
    m_impl->version.updateIfGreater(from.version);
    return true;
}

bool Document::DeletePages(int first, int last) {
    auto refuse = [&](const std::string& cause) {
        m_lastError = "Cannot delete pages " + std::to_string(first) + " to " +
                      std::to_string(last) + " of " + GetPath().string() + ": " + cause;
        return false;
    };
    if (!IsOpen()) {
        return refuse("no document is open");
    }
    if (first < 0 || first > last || last >= GetNumPages()) {
        return refuse("the document has " + std::to_string(GetNumPages()) + " pages");
    }
    QPDF& qpdf = *m_impl->qpdf;
    try {
        for (int page = last; page >= first; --page) {
            qpdf.removePage(qpdf.getAllPages()[static_cast<std::size_t>(page)]);
            m_impl->origins.erase(m_impl->origins.begin() + page);
        }
    } catch (const std::exception& error) {
        return refuse(describe(error));
    }
    return true;
}

bool Document::Save(int /*saveType*/, const std::filesystem::path& path) {
    auto refuse = [&](const std::string& cause) {
        m_lastError = "Cannot save " + path.string() + ": " + cause;
        return false;
    };
    if (!IsOpen()) {
        return refuse("no document is open");
    }
    std::error_code error;
    if (std::filesystem::equivalent(path, m_impl->path, error)) {
        return true;
    }
    Result<std::unique_ptr<AtomicFile>> file = AtomicFile::create(path);
    if (!file) {
        return refuse(file.error().message);
    }
    try {
        // QPDFWriter writes the trailer's /Size only when the trailer it
        // copies has one; a file opened by reconstruction may lack it, and a
        // trailer without it makes readers rebuild the file by scanning, which
        // stream data can mislead. The writer puts the real count in place.
        QPDFObjectHandle trailer = m_impl->qpdf->getTrailer();
        if (!trailer.hasKey("/Size")) {
            trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(0));
        }
        QPDFWriter writer(*m_impl->qpdf);
        writer.setOutputPipeline(file.value().get());
        // Stream data is copied as it stands: no decoding, no recompression.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setCompressStreams(false);
        writer.setMinimumPDFVersion(m_impl->version);
        writer.write();
    } catch (const std::exception& failure) {
        std::string reason = file.value()->writeFailure();
        return refuse(reason.empty() ? describe(failure) : reason);
    }
    if (std::string reason = file.value()->writeFailure(); !reason.empty()) {
        return refuse(reason);
    }
    if (Result<void> check =
            checkWritten(file.value()->temporaryPath(), static_cast<std::size_t>(GetNumPages()));
        !check) {
        return refuse(check.error().message);
    }
    if (Result<void> done = file.value()->commit(); !done) {
        return refuse(done.error().message);
    }
    return true;
}

std::shared_ptr<JSObject> Document::GetJSObject() {
    std::shared_ptr<Document> self = weak_from_this().lock();
    if (!IsOpen() || !self) {
        return nullptr;
    }
    return std::make_shared<JSObject>(self);
}

std::size_t Document::wordExtractions() const {
    return m_impl ? m_impl->text->extractions() : 0;
}

JSObject::JSObject(std::shared_ptr<Document> document) : m_document(std::move(document)) {}

int JSObject::numPages() const {
    return m_document ? m_document->GetNumPages() : 0;
}

namespace {

const PageWords* wordsOf(Document::Impl* impl, int page) {
    if (impl == nullptr || page < 0 || page >= static_cast<int>(impl->origins.size())) {
        return nullptr;
    }
    const PageOrigin& origin = impl->origins[static_cast<std::size_t>(page)];
    return &origin.text->words(origin.page);
}

}  // namespace

int JSObject::getPageNumWords(int page) {
    const PageWords* words = wordsOf(m_document ? m_document->m_impl.get() : nullptr, page);
    return words ? static_cast<int>(words->size()) : 0;
}

std::string JSObject::getPageNthWord(int page, int word, bool /*strip*/) {
    const PageWords* words = wordsOf(m_document ? m_document->m_impl.get() : nullptr, page);
    if (words == nullptr || word < 0) {
        return {};
    }
    return std::string(words->word(static_cast<std::size_t>(word)));
}

bool JSObject::prefetchAllPages(unsigned threads) {
    Document::Impl* impl = m_document ? m_document->m_impl.get() : nullptr;
    if (impl == nullptr) {
        return true;
    }
    std::map<TextSource*, std::vector<int>> pagesBySource;
    for (const PageOrigin& origin : impl->origins) {
        pagesBySource[origin.text.get()].push_back(origin.page);
    }
    for (auto& [text, pages] : pagesBySource) {
        text->prefetch(pages, threads);
    }
    for (int page = 0; page < static_cast<int>(impl->origins.size()); ++page) {
        if (std::string problem = getPageProblem(page); !problem.empty()) {
            m_document->m_lastError = problem;
            return false;
        }
    }
    return true;
}

std::string JSObject::getPageProblem(int page) {
    Document::Impl* impl = m_document ? m_document->m_impl.get() : nullptr;
    if (impl == nullptr || page < 0 || page >= static_cast<int>(impl->origins.size())) {
        return {};
    }
    const PageOrigin& origin = impl->origins[static_cast<std::size_t>(page)];
    const std::string& problem = origin.text->problem(origin.page);
    if (problem.empty()) {
        return {};
    }
    return "Cannot read page " + std::to_string(origin.page + 1) + " of " +
           origin.text->path().string() + ": " + problem;
}

}  // namespace tessaro::pdf
