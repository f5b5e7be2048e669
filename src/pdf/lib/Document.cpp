#include "DocumentImpl.h"

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tessaro::pdf {
namespace {

// Readers accept a header within the first kilobyte and an end marker within
// the last one.
constexpr std::streamoff kFrameWindow = 1024;

// Checks that the file looks like a whole PDF before any parser sees it: a
// file without its end marker has been cut short, and the pages that parsers
// would recover from it might be missing some.
Result<void> checkFrame(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        return fail(error == std::errc::no_such_file_or_directory ? Errc::NotFound : Errc::NotPdf,
                    error.message());
    }
    if (!std::filesystem::is_regular_file(status)) {
        return fail(Errc::NotPdf, "it is not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(Errc::NotFound, "it cannot be read");
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size <= 0) {
        return fail(Errc::NotPdf, "the file is empty");
    }
    std::string head(static_cast<std::size_t>(std::min(size, kFrameWindow)), '\0');
    in.seekg(0);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (!in || head.find("%PDF-") == std::string::npos) {
        return fail(Errc::NotPdf, "it is not a PDF file (no PDF header)");
    }
    std::string tail(head.size(), '\0');
    in.seekg(size - static_cast<std::streamoff>(tail.size()));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!in || tail.find("%%EOF") == std::string::npos) {
        return fail(Errc::Truncated, "the file is truncated (no end-of-file marker)");
    }
    return {};
}

// The node of the page tree, the page itself or an ancestor, that gives the
// page the attribute; null when none does.
QPDFObjectHandle holderOf(QPDFObjectHandle page, const std::string& key) {
    std::set<QPDFObjGen> seen;
    QPDFObjectHandle node = page;
    // Real trees are a few levels deep; a loop of /Parent ends here.
    for (int depth = 0; depth < 256 && node.isDictionary(); ++depth) {
        if (node.hasKey(key)) {
            return node;
        }
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
            break;
        }
        node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

QPDFObjectHandle inheritedValue(QPDFObjectHandle page, const std::string& key) {
    QPDFObjectHandle holder = holderOf(page, key);
    return holder.isNull() ? holder : holder.getKey(key);
}

// Why QPDF cannot be trusted to copy each page whole, empty for a sound
// page. QPDF repairs what it can: a page object it cannot parse (a
// dictionary nested too deep) becomes null, and so does a resource
// dictionary or content stream it cannot parse, so the page would be copied
// without its text while poppler reads it. A repair that keeps the object
// (a stream length found by scanning, a missing "endobj") is not a loss.
// The cause carries QPDF's first warning about the page, when there is one.
// Whether the page says it is a page (/Type /Page) and each node above it
// says it is a node of the tree (/Type /Pages). `typedNodes` holds the nodes
// found so already.
bool saysWhatItIs(QPDFObjectHandle page, std::set<QPDFObjGen>& typedNodes) {
    if (!page.getKey("/Type").isNameAndEquals("/Page")) {
        return false;
    }
    std::vector<QPDFObjGen> walked;
    QPDFObjectHandle node = page.getKey("/Parent");
    // Real trees are a few levels deep; a loop of /Parent ends here.
    for (int depth = 0; depth < 256 && !node.isNull(); ++depth) {
        if (!node.isIndirect() || !node.isDictionary() ||
            !node.getKey("/Type").isNameAndEquals("/Pages")) {
            return false;
        }
        if (typedNodes.count(node.getObjGen()) > 0) {
            break;
        }
        walked.push_back(node.getObjGen());
        node = node.getKey("/Parent");
    }
    if (!node.isNull() && typedNodes.count(node.getObjGen()) == 0) {
        return false;
    }
    typedNodes.insert(walked.begin(), walked.end());
    return true;
}

// Checks the pages from `begin` to `end`; `typed` becomes false when one of
// them or a node above it does not say what it is.
void checkPages(QPDF& qpdf, const std::vector<PageObject>& pages, std::size_t begin,
                std::size_t end, std::vector<std::string>& problems, bool& typed,
                std::set<QPDFObjGen>& typedNodes) {
    for (std::size_t page = begin; page < end; ++page) {
        qpdf.getWarnings();
        QPDFObjectHandle object = qpdf.getObject(pages[page]);
        typed = typed && object.isDictionary() && saysWhatItIs(object, typedNodes);
        std::string problem;
        if (!object.isDictionary()) {
            problem = "QPDF cannot read its page object";
        } else {
            QPDFObjectHandle resources = inheritedValue(object, "/Resources");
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
}

Error refusal(const std::filesystem::path& path, const Error& cause) {
    return Error{cause.code, "Cannot open " + path.string() + ": " + cause.message};
}

// Reads every page, keeping its words or handing them to `visit`; fails
// with the first page that cannot be read whole.
Result<void> readPages(Document& document, TextSource& text, unsigned threads,
                       const TextSource::PageVisitor* visit) {
    std::vector<int> pages(static_cast<std::size_t>(text.pageCount()));
    for (std::size_t page = 0; page < pages.size(); ++page) {
        pages[page] = static_cast<int>(page);
    }
    text.prefetch(pages, threads, visit);
    for (int page = 0; page < text.pageCount(); ++page) {
        if (std::string problem = document.pageProblem(page); !problem.empty()) {
            const bool memory = text.problem(page) == kOutOfMemoryProblem;
            return fail(memory ? Errc::OutOfMemory : Errc::PageUnreadable, problem);
        }
    }
    return {};
}

}  // namespace

void pushInherited(QPDF& qpdf, QPDFObjectHandle page) {
    for (const char* key : {"/Resources", "/MediaBox", "/CropBox", "/Rotate"}) {
        if (page.hasKey(key)) {
            continue;
        }
        QPDFObjectHandle holder = holderOf(page, key);
        if (holder.isNull()) {
            continue;
        }
        QPDFObjectHandle value = holder.getKey(key);
        if (!value.isIndirect() && (value.isDictionary() || value.isArray())) {
            value = qpdf.makeIndirectObject(value);
            holder.replaceKey(key, value);
        }
        page.replaceKey(key, value);
    }
    if (!page.getKey("/Type").isNameAndEquals("/Page")) {
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    }
}

void withoutPageTree(QPDF& qpdf) {
    // A direct node: making an object indirect makes QPDF resolve every
    // object of the file first.
    qpdf.getRoot().replaceKey("/Pages",
                              QPDFObjectHandle::parse("<< /Type /Pages /Kids [] /Count 0 >>"));
}

std::shared_ptr<QPDF> Document::Impl::parse() const {
    auto fresh = std::make_shared<QPDF>();
    fresh->setSuppressWarnings(true);
    if (bytes) {
        fresh->processMemoryFile(path.c_str(), bytes->data(), bytes->size());
    } else {
        fresh->processFile(path.c_str());
    }
    fresh->getWarnings();
    return fresh;
}

std::shared_ptr<QPDF> Document::Impl::copySource(std::size_t count) {
    if (pagesCopied > 0 && pagesCopied + count > kPagesPerParse) {
        qpdf = parse();
        if (!treeWalkNeeded) {
            withoutPageTree(*qpdf);
        }
        pagesCopied = 0;
    }
    pagesCopied += count;
    return qpdf;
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

std::string describe(const std::exception& error) {
    if (const auto* qpdfError = dynamic_cast<const QPDFExc*>(&error)) {
        return qpdfError->getMessageDetail();
    }
    return error.what();
}

Document::Document(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Document::~Document() = default;

Result<std::shared_ptr<Document>> Document::open(const std::filesystem::path& path) {
    if (Result<void> frame = checkFrame(path); !frame) {
        return refusal(path, frame.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    // Both parsers read the same bytes, read once; a large file is read by
    // each from disk.
    impl->bytes = readSmallFile(path, TextSource::kInMemoryLimit);
    // QPDF parses the file on a thread of its own while poppler loads it and
    // walks its pages here; the two share nothing but the bytes they read.
    // QPDF reads only the cross-reference table now: the pages are the
    // objects poppler found, looked up by number.
    std::map<QPDFObjGen, QPDFXRefEntry> table;
    auto qpdfOpened = std::async(std::launch::async, [&]() -> Result<void> {
        try {
            impl->qpdf = impl->parse();
            // A file without a catalog is refused here, as when QPDF walks
            // its pages.
            impl->qpdf->getRoot();
            impl->version = versionOf(*impl->qpdf);
            table = impl->qpdf->getXRefTable();
        } catch (const QPDFExc& error) {
            if (error.getErrorCode() == qpdf_e_password) {
                return fail(Errc::Encrypted, "it is encrypted with a password");
            }
            return fail(Errc::Damaged,
                        "it is damaged beyond repair (" + error.getMessageDetail() + ")");
        } catch (const std::bad_alloc&) {
            return fail(Errc::OutOfMemory, "opening it needs more memory than is available");
        } catch (const std::exception& error) {
            return fail(Errc::Damaged,
                        "it is damaged beyond repair (" + std::string(error.what()) + ")");
        }
        return {};
    });
    Result<std::shared_ptr<TextSource>> text = TextSource::load(path, impl->bytes);
    // QPDF's verdict comes first, as when the two read one after the other.
    if (Result<void> opened = qpdfOpened.get(); !opened) {
        return refusal(path, opened.error());
    }
    if (!text) {
        return refusal(path, text.error());
    }
    // Words are read with poppler and pages are copied with QPDF: each page
    // is copied from the very object its words were read from, and both must
    // find that object in the same place of the file (offsets may differ by
    // the bytes before the header, the same for every object).
    const std::vector<PageLocation>& locations = text.value()->pageLocations();
    impl->pages.reserve(locations.size());
    std::optional<long long> shift;
    for (std::size_t page = 0; page < locations.size(); ++page) {
        const PageLocation& at = locations[page];
        const std::string which = "page " + std::to_string(page + 1);
        if (!at.found && at.unparsed) {
            // Refused by its own problem when the words are read.
            impl->pages.emplace_back();
            continue;
        }
        if (!at.found) {
            return refusal(path, fail(Errc::Damaged,
                                      "its page tree is damaged (poppler finds no "
                                      "page object for " +
                                          which + ")"));
        }
        const QPDFObjGen object(at.number, at.generation);
        auto entry = table.find(object);
        bool same = entry != table.end();
        if (same && at.compressed) {
            same = entry->second.getType() == 2 &&
                   entry->second.getObjStreamNumber() == at.offset &&
                   entry->second.getObjStreamIndex() == at.index;
        } else if (same) {
            same = entry->second.getType() == 1;
            if (same) {
                const long long delta = entry->second.getOffset() - at.offset;
                same = !shift || *shift == delta;
                shift = delta;
            }
        }
        if (!same) {
            return refusal(path, fail(Errc::Damaged,
                                      "its page tree is damaged (QPDF and poppler "
                                      "read " +
                                          which + " from different objects)"));
        }
        impl->pages.push_back(object);
    }
    table.clear();
    // QPDF's own checks of each page, a bounded number of pages per parse,
    // so QPDF's parsed objects never hold the whole document at once. A
    // document of one stretch is checked on the parse its pages are then
    // copied from, which has them at hand for the copies; a longer one is
    // checked on parses of their own, and its pages are parsed again for
    // copying as they are needed.
    std::vector<std::string> pageProblems(impl->pages.size());
    const bool oneStretch = impl->pages.size() <= kPagesPerParse;
    bool typed = true;
    std::set<QPDFObjGen> typedNodes;
    try {
        for (std::size_t begin = 0; begin < impl->pages.size(); begin += kPagesPerParse) {
            const std::size_t end = std::min(impl->pages.size(), begin + kPagesPerParse);
            std::shared_ptr<QPDF> checker = oneStretch ? impl->qpdf : impl->parse();
            checkPages(*checker, impl->pages, begin, end, pageProblems, typed, typedNodes);
        }
        impl->treeWalkNeeded = !typed;
        if (!impl->treeWalkNeeded) {
            withoutPageTree(*impl->qpdf);
        }
    } catch (const std::bad_alloc&) {
        return refusal(path,
                       fail(Errc::OutOfMemory, "opening it needs more memory than is available"));
    } catch (const std::exception& error) {
        return refusal(
            path, fail(Errc::Damaged, "it is damaged beyond repair (" + describe(error) + ")"));
    }
    impl->text = std::move(text.value());
    for (std::size_t page = 0; page < pageProblems.size(); ++page) {
        if (!pageProblems[page].empty()) {
            impl->text->refusePage(static_cast<int>(page), pageProblems[page]);
        }
    }
    return std::shared_ptr<Document>(new Document(std::move(impl)));
}

const std::filesystem::path& Document::path() const {
    return m_impl->path;
}

std::string Document::fileName() const {
    return m_impl->path.filename().string();
}

int Document::pageCount() const {
    return m_impl->text->pageCount();
}

const PageWords& Document::words(int page) {
    return m_impl->text->words(page);
}

std::string Document::pageProblem(int page) {
    const std::string& problem = m_impl->text->problem(page);
    if (problem.empty()) {
        return {};
    }
    return "Cannot read page " + std::to_string(page + 1) + " of " + m_impl->path.string() + ": " +
           problem;
}

Result<void> Document::readAllWords(unsigned threads) {
    return readPages(*this, *m_impl->text, threads, nullptr);
}

Result<void> Document::readEachPage(
    unsigned threads, const std::function<void(int page, const PageWords& words)>& visit) {
    const TextSource::PageVisitor visitor = visit;
    return readPages(*this, *m_impl->text, threads, &visitor);
}

std::size_t Document::wordExtractions() const {
    return m_impl->text->extractions();
}

}  // namespace tessaro::pdf
