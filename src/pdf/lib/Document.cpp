#include "DocumentImpl.h"

#include "FileSource.h"

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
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

// The attributes a page inherits from the nodes of the page tree above it
// when it lacks them.
constexpr std::array<const char*, 4> kInheritedKeys = {"/Resources", "/MediaBox", "/CropBox",
                                                       "/Rotate"};

// Whether a node above the page gives it an attribute it lacks.
bool inheritsFromTree(QPDFObjectHandle page) {
    return std::any_of(kInheritedKeys.begin(), kInheritedKeys.end(), [&](const char* key) {
        return !page.hasKey(key) && !holderOf(page, key).isNull();
    });
}

// A node's dictionary without its /Kids, written out, when it has more kids
// than kStubbedKids.
std::optional<std::string> stubOf(QPDFObjectHandle node) {
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray() || kids.getArrayNItems() <= kStubbedKids) {
        return std::nullopt;
    }
    QPDFObjectHandle stub = node.shallowCopy();
    stub.removeKey("/Kids");
    return stub.unparse();
}

// Whether the page says it is a page (/Type /Page) and each node above it
// says it is a node of the tree (/Type /Pages). `typedNodes` holds the nodes
// found so already; `stubs` gains those of the nodes first found here.
bool saysWhatItIs(QPDFObjectHandle page, std::set<QPDFObjGen>& typedNodes,
                  std::map<QPDFObjGen, std::string>& stubs) {
    if (!page.getKey("/Type").isNameAndEquals("/Page")) {
        return false;
    }
    std::vector<QPDFObjectHandle> walked;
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
        walked.push_back(node);
        node = node.getKey("/Parent");
    }
    if (!node.isNull() && typedNodes.count(node.getObjGen()) == 0) {
        return false;
    }
    for (QPDFObjectHandle& walkedNode : walked) {
        if (std::optional<std::string> stub = stubOf(walkedNode)) {
            stubs.emplace(walkedNode.getObjGen(), std::move(*stub));
        }
        typedNodes.insert(walkedNode.getObjGen());
    }
    return true;
}

// One check of pages on a parse of its own. With `dropChecked`, the page's
// own objects (its dictionary and content streams) leave the parse once
// checked, so that it does not grow with the document; what was found of
// them is kept, for pages that share them.
struct PageCheck {
    explicit PageCheck(QPDF& parse, bool dropAfterCheck = false)
        : qpdf(parse), dropChecked(dropAfterCheck) {}

    QPDF& qpdf;
    bool dropChecked;
    // False once a page or a node above one does not say what it is.
    bool typed = true;
    std::set<QPDFObjGen> typedNodes;
    std::map<QPDFObjGen, std::string> stubs;
    std::map<QPDFObjGen, std::string> pages;  // a page's problem
    // Whether a page inherits an attribute from a node above it.
    std::map<QPDFObjGen, bool> fromTree;

    bool inheritsOf(const PageObject& page) const {
        auto known = fromTree.find(page);
        return known == fromTree.end() || known->second;
    }
    // What each dropped content stream object was: a stream, null, or
    // neither.
    enum class Kind { Stream, Null, Other };
    std::map<QPDFObjGen, Kind> streams;
    std::map<QPDFObjGen, std::string> resources;  // the resources' problem

    void drop(QPDFObjectHandle object) {
        if (dropChecked && object.isIndirect()) {
            qpdf.replaceObject(object.getObjGen(), QPDFObjectHandle::newNull());
        }
    }

    // What an object a page names as its content is, judged by what it was
    // when first met (a dropped object reads as null).
    Kind kindOf(QPDFObjectHandle item) {
        auto judge = [](QPDFObjectHandle object) {
            return object.isStream() ? Kind::Stream : object.isNull() ? Kind::Null : Kind::Other;
        };
        if (!item.isIndirect() || !dropChecked) {
            return judge(item);
        }
        auto known = streams.find(item.getObjGen());
        if (known != streams.end()) {
            return known->second;
        }
        const Kind kind = judge(item);
        streams.emplace(item.getObjGen(), kind);
        drop(item);
        return kind;
    }

    std::string resourcesProblem(QPDFObjectHandle value) {
        if (value.isIndirect()) {
            if (auto known = resources.find(value.getObjGen()); known != resources.end()) {
                return known->second;
            }
        }
        std::string problem;
        if (!value.isNull() && !value.isDictionary()) {
            problem = "QPDF cannot read its resources";
        } else if (value.isDictionary()) {
            for (const std::string& key : value.getKeys()) {
                QPDFObjectHandle category = value.getKey(key);
                if ((key == "/Font" || key == "/XObject") && !category.isDictionary()) {
                    problem = "QPDF cannot read its resources (" + key + ")";
                    break;
                }
            }
        }
        // Kept in the parse: pages find their resources by key, and QPDF
        // reads a key whose object was dropped as absent.
        if (value.isIndirect()) {
            resources.emplace(value.getObjGen(), problem);
        }
        return problem;
    }

    // Why QPDF cannot be trusted to copy the page whole, empty for a sound
    // page. QPDF repairs what it can: a page object it cannot parse (a
    // dictionary nested too deep) becomes null, and so does a resource
    // dictionary or content stream it cannot parse, so the page would be
    // copied without its text while poppler reads it. A repair that keeps
    // the object (a stream length found by scanning, a missing "endobj") is
    // not a loss. The cause carries QPDF's first warning about the page,
    // when there is one.
    std::string problemOf(const PageObject& page) {
        if (auto known = pages.find(page); known != pages.end()) {
            return known->second;
        }
        qpdf.getWarnings();
        QPDFObjectHandle object = qpdf.getObject(page);
        fromTree.emplace(page, !object.isDictionary() || inheritsFromTree(object));
        typed = typed && object.isDictionary() && saysWhatItIs(object, typedNodes, stubs);
        std::string problem;
        if (!object.isDictionary()) {
            problem = "QPDF cannot read its page object";
        } else {
            problem = resourcesProblem(inheritedValue(object, "/Resources"));
            QPDFObjectHandle contents = object.getKey("/Contents");
            bool whole = true;
            if (contents.isArray()) {
                for (int k = 0; k < contents.getArrayNItems(); ++k) {
                    whole = kindOf(contents.getArrayItem(k)) == Kind::Stream && whole;
                }
            } else {
                whole = kindOf(contents) != Kind::Other;
            }
            if (problem.empty() && !whole) {
                problem = "QPDF cannot read its content streams";
            }
        }
        std::vector<QPDFExc> warnings = qpdf.getWarnings();
        if (!problem.empty() && !warnings.empty()) {
            problem += " (" + warnings.front().getMessageDetail() + ")";
        }
        if (dropChecked) {
            pages.emplace(page, problem);
            qpdf.replaceObject(page, QPDFObjectHandle::newNull());
        }
        return problem;
    }
};

// Checkers of a long document: each has a parse of its own (the
// cross-reference table: about 13 MB at 50,000 pages) and a stretch of the
// pages of at least this many; as many as the copy budget holds, two at
// least.
constexpr std::size_t kPagesPerChecker = 1024;

// Checks every page of a long document on parallel checkers; true when
// every page and node says what it is. Throws what a checker threw first in
// page order, as one checker going through the pages would.
bool checkInParallel(const Document::Impl& impl, std::vector<std::string>& problems,
                     std::vector<char>& fromTree, std::map<QPDFObjGen, std::string>& stubs) {
    const std::size_t count = impl.pages.size();
    const std::size_t checker = kCopierBytes + impl.objects * kParseBytesPerObject;
    const std::size_t checkers = std::clamp<std::size_t>(
        std::min({kCopyBudget / checker, count / kPagesPerChecker, std::size_t{usableCores()}}), 1,
        std::max(2u, usableCores()));
    std::vector<std::exception_ptr> failures(checkers);
    std::vector<char> typed(checkers, 0);
    std::vector<std::map<QPDFObjGen, std::string>> found(checkers);
    auto check = [&](std::size_t c) {
        try {
            std::shared_ptr<QPDF> parse = impl.parse();
            PageCheck pageCheck(*parse, true);
            for (std::size_t page = count * c / checkers; page < count * (c + 1) / checkers;
                 ++page) {
                problems[page] = pageCheck.problemOf(impl.pages[page]);
                fromTree[page] = pageCheck.inheritsOf(impl.pages[page]) ? 1 : 0;
            }
            typed[c] = pageCheck.typed ? 1 : 0;
            found[c] = std::move(pageCheck.stubs);
        } catch (...) {
            failures[c] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t c = 1; c < checkers; ++c) {
        threads.emplace_back(check, c);
    }
    check(0);
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    for (std::map<QPDFObjGen, std::string>& each : found) {
        stubs.merge(each);
    }
    return std::all_of(typed.begin(), typed.end(), [](char t) { return t != 0; });
}

Error refusal(const std::filesystem::path& path, const Error& cause) {
    return Error{cause.code, "Cannot open " + path.string() + ": " + cause.message};
}

// Reads every page, keeping its words or handing them to `visit`; fails
// with the first page that cannot be read whole.
Result<void> readPages(Document& document, TextSource& text, unsigned threads,
                       const TextSource::PageVisitor* visit, std::string_view anchor = {}) {
    std::vector<int> pages(static_cast<std::size_t>(text.pageCount()));
    for (std::size_t page = 0; page < pages.size(); ++page) {
        pages[page] = static_cast<int>(page);
    }
    text.prefetch(pages, threads, visit, anchor);
    for (int page = 0; page < text.pageCount(); ++page) {
        if (std::string problem = document.pageProblem(page); !problem.empty()) {
            const bool memory = text.problem(page) == kOutOfMemoryProblem;
            return fail(memory ? Errc::OutOfMemory : Errc::PageUnreadable, problem);
        }
    }
    return {};
}

}  // namespace

void pushInherited(QPDF& qpdf, QPDFObjectHandle page, std::atomic<int>& freshObjects,
                   bool fromTree) {
    for (const char* key : kInheritedKeys) {
        if (!fromTree || page.hasKey(key)) {
            continue;
        }
        QPDFObjectHandle holder = holderOf(page, key);
        if (holder.isNull()) {
            continue;
        }
        QPDFObjectHandle value = holder.getKey(key);
        if (!value.isIndirect() && (value.isDictionary() || value.isArray())) {
            const int fresh = freshObjects >= 0 ? freshObjects.fetch_add(1) : -1;
            if (fresh > 0) {
                qpdf.replaceObject(QPDFObjGen(fresh, 0), value);
                value = qpdf.getObject(QPDFObjGen(fresh, 0));
            } else {
                value = qpdf.makeIndirectObject(value);
            }
            holder.replaceKey(key, value);
        }
        page.replaceKey(key, value);
    }
    if (!page.getKey("/Type").isNameAndEquals("/Page")) {
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    }
}

void withoutPageTree(QPDF& qpdf, const TreeStubs& stubs) {
    // A direct node: making an object indirect makes QPDF resolve every
    // object of the file first.
    qpdf.getRoot().replaceKey("/Pages",
                              QPDFObjectHandle::parse("<< /Type /Pages /Kids [] /Count 0 >>"));
    // The stub's references are to this parse's objects, read when needed.
    for (const auto& [node, stub] : stubs) {
        qpdf.replaceObject(node, QPDFObjectHandle::parse(&qpdf, stub));
    }
}

std::shared_ptr<QPDF> Document::Impl::parse() const {
    auto fresh = std::make_shared<QPDF>();
    fresh->setSuppressWarnings(true);
    if (bytes) {
        fresh->processMemoryFile(path.c_str(), bytes->data(), bytes->size());
    } else {
        fresh->processInputSource(std::make_shared<BufferedFileSource>(path));
    }
    fresh->getWarnings();
    return fresh;
}

CopyPlan copyPlan(std::size_t objects, unsigned cores) {
    const double parse = static_cast<double>(objects * kParseBytesPerObject);
    const double budget = static_cast<double>(kCopyBudget) + 3 * parse;
    const double reparse = kParsePagesPerThousandObjects * static_cast<double>(objects) / 1000.0;
    CopyPlan best;
    double soonest = 0;
    for (unsigned copiers = 1; copiers <= std::max(1u, cores); ++copiers) {
        const double room = budget / copiers - parse - static_cast<double>(kCopierBytes);
        const double pages = std::min(static_cast<double>(kPagesPerParse),
                                      room / static_cast<double>(kParseBytesPerPage));
        if (copiers > 1 && pages < static_cast<double>(kMinPagesPerParse)) {
            break;
        }
        const double perParse = std::max(pages, static_cast<double>(kMinPagesPerParse));
        // The time to copy a long document, in pages' worth of copying.
        const double time = (1 + reparse / perParse) / copiers;
        if (copiers == 1 || time < soonest) {
            soonest = time;
            best = CopyPlan{copiers, static_cast<std::size_t>(perParse)};
        }
    }
    return best;
}

void Document::Impl::freshSource(std::shared_ptr<QPDF>& from, std::size_t& pagesCopiedFrom) const {
    // The parse before goes first (outputs still to be written keep it).
    from.reset();
    pagesCopiedFrom = 0;
    from = parse();
    if (!treeWalkNeeded) {
        withoutPageTree(*from, treeStubs);
    }
}

void Document::Impl::prepareSource(std::shared_ptr<QPDF>& from, std::size_t& pagesCopiedFrom,
                                   std::size_t count) const {
    if (from && parseSpent(pagesCopiedFrom, count)) {
        try {
            freshSource(from, pagesCopiedFrom);
        } catch (...) {
            // The copy that needs the parse makes it again and says why it
            // cannot.
            from.reset();
        }
    }
}

std::shared_ptr<QPDF> Document::Impl::copySource(std::shared_ptr<QPDF>& from,
                                                 std::size_t& pagesCopiedFrom,
                                                 std::size_t count) const {
    if (!from || parseSpent(pagesCopiedFrom, count)) {
        freshSource(from, pagesCopiedFrom);
    }
    pagesCopiedFrom += count;
    return from;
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
            impl->objects = table.size();
            int last = 0;
            for (const auto& [object, entry] : table) {
                last = std::max(last, object.getObj());
            }
            impl->freshObjects = last < kFreshObjects ? kFreshObjects : -1;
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
    const CopyPlan plan = copyPlan(impl->objects, usableCores());
    impl->copiers = plan.copiers;
    impl->pagesPerParse = plan.pagesPerParse;
    // QPDF's own checks of each page. A short document is checked on the
    // parse its pages are then copied from, which has them at hand for the
    // copies. A longer one is checked on parses of their own, one per
    // checker, which drop each page's objects once checked: QPDF's parsed
    // objects never hold the whole document, and its pages are parsed again
    // for copying as they are needed.
    std::vector<std::string> pageProblems(impl->pages.size());
    impl->fromTree.assign(impl->pages.size(), 1);
    try {
        bool typed = true;
        std::map<QPDFObjGen, std::string> stubs;
        if (impl->pages.size() < kPagesCheckedInOne) {
            PageCheck check(*impl->qpdf);
            for (std::size_t page = 0; page < impl->pages.size(); ++page) {
                pageProblems[page] = check.problemOf(impl->pages[page]);
                impl->fromTree[page] = check.inheritsOf(impl->pages[page]) ? 1 : 0;
            }
            typed = check.typed;
            stubs = std::move(check.stubs);
        } else {
            typed = checkInParallel(*impl, pageProblems, impl->fromTree, stubs);
        }
        impl->treeWalkNeeded = !typed;
        if (!impl->treeWalkNeeded) {
            impl->treeStubs.assign(stubs.begin(), stubs.end());
            withoutPageTree(*impl->qpdf, impl->treeStubs);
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

std::vector<std::string> Document::warnings() const {
    std::vector<std::string> lines;
    for (const std::string& warning : m_impl->text->warnings()) {
        lines.push_back(m_impl->path.string() + ": " + warning);
    }
    return lines;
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
    unsigned threads, const std::function<void(int page, const PageWords& words)>& visit,
    std::string_view anchor) {
    const TextSource::PageVisitor visitor = visit;
    return readPages(*this, *m_impl->text, threads, &visitor, anchor);
}

unsigned Document::parallelCopies() const {
    return m_impl->copiers;
}

void Document::prepareCopy(std::size_t nextPages) const {
    m_impl->prepareSource(m_impl->qpdf, m_impl->pagesCopied, nextPages);
}

std::size_t Document::wordExtractions() const {
    return m_impl->text->extractions();
}

PageTextReader::PageTextReader(const Document& document)
    : m_path(document.m_impl->path),
      m_reader(std::make_unique<SeparateReader>(document.m_impl->text)) {}

PageTextReader::~PageTextReader() = default;

Result<std::string> PageTextReader::text(int page) {
    Result<std::vector<WordBox>> boxes = m_reader->boxes(page);
    if (!boxes) {
        const bool memory = boxes.error().message == kOutOfMemoryProblem;
        return fail(memory ? Errc::OutOfMemory : Errc::PageUnreadable,
                    "Cannot read page " + std::to_string(page + 1) + " of " + m_path.string() +
                        ": " + boxes.error().message);
    }
    return layoutText(boxes.value());
}

}  // namespace tessaro::pdf
