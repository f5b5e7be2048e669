#include "TextSource.h"

#include <sched.h>

#include <Catalog.h>
#include <Error.h>
#include <ErrorCodes.h>
#include <Gfx.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <XRef.h>
#include <goo/GooString.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "BoundedTextDevice.h"
#include "FontBudget.h"
#include "PageReader.h"
#include "PageText.h"
#include "PageTree.h"
#include "PopplerErrors.h"
#include "common/Text.h"
#include "pdf/Errc.h"

namespace tessaro::pdf {
namespace {

// Workers take pages in runs of this many.
constexpr std::size_t kPagesPerClaim = 8;

// What each worker's poppler document costs: its cross-reference table
// (measured: 38 to 40 bytes an object) beside its text device and heap, and
// what the workers' documents may cost together; a worker is one per core
// within the budget.
constexpr std::size_t kWorkerBytesPerObject = 40;
constexpr std::size_t kWorkerBytes = 4u << 20;
constexpr std::size_t kWorkersBudget = 100u << 20;
// Fewer than this would make a long document take more than twice as long
// for twice the pages.
constexpr std::size_t kMinWorkers = 4;
// What poppler's catalog keeps of each page its document has read
// (measured on ReportLab and groff statements), and what the workers'
// documents may keep together for the pages they display through it: with
// each worker reading its own stretch and helping only the ones before it,
// they keep (workers + 1) / 2 times those pages. Pages displayed from their
// objects cost a worker nothing past the page.
constexpr std::size_t kCachedBytesPerPage = 1536;
constexpr std::size_t kCacheBudget = 48u << 20;

// As many workers as the budgets allow, of the documents' tables (for a
// file of `objects` objects) and of poppler's page caches for the `pages`
// displayed through the catalog, and no fewer than kMinWorkers: 15 cores
// get 15 workers at 10,000 statement pages, 12 at 50,000, 4 at 300,000;
// 5,000 pages displayed through the catalog, 8, 13,000 and more, 4.
std::size_t workersFor(std::size_t pages, std::size_t objects) {
    const std::size_t cached = std::max<std::size_t>(1, pages) * kCachedBytesPerPage;
    const std::size_t twice = 2 * kCacheBudget / cached;
    const std::size_t byCache = pages == 0 ? SIZE_MAX : (twice > 0 ? twice - 1 : 0);
    const std::size_t byTables = kWorkersBudget / (kWorkerBytes + objects * kWorkerBytesPerObject);
    return std::max(kMinWorkers, std::min(byCache, byTables));
}

}  // namespace

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::shared_ptr<const std::string> readSmallFile(const std::filesystem::path& path,
                                                 std::uintmax_t limit) {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > limit) {
        return nullptr;
    }
    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
    std::ifstream in(path, std::ios::binary);
    if (!in.read(bytes->data(), static_cast<std::streamsize>(bytes->size()))) {
        return nullptr;
    }
    return bytes;
}

TextSource::TextSource(std::filesystem::path path, std::shared_ptr<const std::string> bytes,
                       std::unique_ptr<PDFDoc> document, std::optional<int> settledPages)
    : m_path(std::move(path)), m_bytes(std::move(bytes)), m_settledPages(settledPages) {
    int pages = std::max(0, document->getNumPages());
    m_objects = static_cast<std::size_t>(std::max(0, document->getXRef()->getNumObjects()));
    m_pages.resize(static_cast<std::size_t>(pages));
    m_done.assign(static_cast<std::size_t>(pages), kNotRead);
    m_problems.resize(static_cast<std::size_t>(pages));
    // Poppler parses the page tree and each page's dictionary when a page is
    // first asked for. Walking it here, in page order, gives each page the
    // errors of its own dictionary (a key without a value, nesting too deep):
    // a page whose dictionary poppler cannot parse reads as an empty page,
    // which would lose its tag without a word.
    m_locations.resize(static_cast<std::size_t>(pages));
    m_frames.resize(static_cast<std::size_t>(pages));
    for (int page = 0; page < pages; ++page) {
        PageErrors errors;
        CollectPageErrors collect(&errors);
        Page* object = document->getPage(page + 1);
        if (object == nullptr) {
            m_problems[static_cast<std::size_t>(page)] =
                errors.count > 0 ? errorCause(errors) : "poppler finds no page object for it";
            m_locations[static_cast<std::size_t>(page)].unparsed = errors.count > 0;
            continue;
        }
        if (errors.count > 0) {
            m_problems[static_cast<std::size_t>(page)] = errorCause(errors);
        }
        keepFrame(*object, m_frames[static_cast<std::size_t>(page)], errors.count == 0);
        const Ref ref = object->getRef();
        PageLocation& location = m_locations[static_cast<std::size_t>(page)];
        location.number = ref.num;
        location.generation = ref.gen;
        if (XRefEntry* entry =
                ref.num >= 0 ? document->getXRef()->getEntry(ref.num, false) : nullptr;
            entry != nullptr && entry->type != xrefEntryFree) {
            location.found = true;
            location.compressed = entry->type == xrefEntryCompressed;
            location.offset = static_cast<long long>(entry->offset);
            location.index = location.compressed ? entry->gen : 0;
        }
    }
    // The walk leaves poppler's catalog holding every page, and the readers
    // need only the frames, so it goes now.
}

SeparateReader::SeparateReader(std::shared_ptr<const TextSource> source)
    : m_source(std::move(source)) {}

SeparateReader::~SeparateReader() = default;

Result<std::vector<WordBox>> SeparateReader::boxes(int page) {
    if (page < 0 || page >= m_source->pageCount()) {
        return fail("it is not a page of the document");
    }
    if (!m_reader) {
        m_reader = m_source->newReader();
    }
    return extractBoxes(*m_reader, page);
}

PageReader& TextSource::reader() {
    if (!m_reader) {
        m_reader = newReader();
    }
    return *m_reader;
}

std::unique_ptr<PageReader> TextSource::newReader() const {
    std::unique_ptr<PDFDoc> document = loadDocument(m_path, m_bytes.get());
    if (m_settledPages && document->isOk()) {
        settlePageCount(*document, *m_settledPages);
    }
    return std::make_unique<PageReader>(std::move(document), *this);
}

TextSource::~TextSource() = default;

Result<std::shared_ptr<TextSource>> TextSource::load(const std::filesystem::path& path,
                                                     std::uintmax_t inMemoryLimit) {
    return load(path, readSmallFile(path, inMemoryLimit));
}

Result<std::shared_ptr<TextSource>> TextSource::load(const std::filesystem::path& path,
                                                     std::shared_ptr<const std::string> bytes) {
    std::unique_ptr<PDFDoc> document = loadDocument(path, bytes.get());
    if (!document->isOk()) {
        if (document->getErrorCode() == errEncrypted) {
            return fail(Errc::Encrypted, "it is encrypted with a password");
        }
        return fail(Errc::Damaged, "poppler cannot read it");
    }
    // The pages are those the page tree lists. Poppler takes the count the
    // tree's root gives for the truth and reads no page past it, so a root
    // that says fewer would drop pages without a word: the count it is given
    // is the walk's, and the disagreement is named in a warning.
    Result<PageTree> tree = walkPageTree(*document->getXRef());
    if (!tree) {
        return tree.error();
    }
    std::optional<int> settled;
    std::vector<std::string> warnings;
    if (tree->countDisagrees()) {
        settled = static_cast<int>(tree->pages.size());
        settlePageCount(*document, *settled);
        warnings.push_back(tree->countWarning());
    }
    std::shared_ptr<TextSource> source(
        new TextSource(path, std::move(bytes), std::move(document), settled));
    source->m_warnings = std::move(warnings);
    if (Result<void> same = source->checkPages(tree->pages); !same) {
        return same.error();
    }
    return source;
}

Result<void> TextSource::checkPages(const std::vector<PageTree::Page>& listed) const {
    if (m_locations.size() != listed.size()) {
        return fail(Errc::Damaged, "its page tree is damaged (it lists " +
                                       std::to_string(listed.size()) + " pages and poppler reads " +
                                       std::to_string(m_locations.size()) + ")");
    }
    for (std::size_t page = 0; page < listed.size(); ++page) {
        const PageLocation& at = m_locations[page];
        if (at.number == 0 && at.generation == 0 && !at.found) {
            // No page object: refused by its own problem.
            continue;
        }
        if (at.number != listed[page].number || at.generation != listed[page].generation) {
            return fail(Errc::Damaged, "its page tree is damaged (it lists object " +
                                           std::to_string(listed[page].number) + " " +
                                           std::to_string(listed[page].generation) + " as page " +
                                           std::to_string(page + 1) + " and poppler reads object " +
                                           std::to_string(at.number) + " " +
                                           std::to_string(at.generation) + ")");
        }
    }
    return {};
}

const PageWords& TextSource::words(int page) {
    static const PageWords kNone;
    if (page < 0 || page >= pageCount()) {
        return kNone;
    }
    auto index = static_cast<std::size_t>(page);
    if (m_done[index] != kKept) {
        keep(index, extractPage(reader(), page));
    }
    return m_pages[index];
}

const std::string& TextSource::problem(int page) {
    static const std::string kNone;
    if (page < 0 || page >= pageCount()) {
        return kNone;
    }
    if (m_done[static_cast<std::size_t>(page)] == kNotRead) {
        words(page);
    }
    return m_problems[static_cast<std::size_t>(page)];
}

void TextSource::refusePage(int page, const std::string& cause) {
    if (page < 0 || page >= pageCount()) {
        return;
    }
    auto index = static_cast<std::size_t>(page);
    if (m_problems[index].empty()) {
        m_problems[index] = cause;
    }
    m_pages[index] = PageWords{};
}

void TextSource::keep(std::size_t index, Result<PageWords> words) {
    if (!m_problems[index].empty()) {
        // Refused before its words were read (its dictionary): no words.
        m_pages[index] = PageWords{};
    } else if (words) {
        m_pages[index] = std::move(words.value());
    } else {
        m_pages[index] = PageWords{};
        m_problems[index] = words.error().message;
    }
    m_done[index] = kKept;
    ++m_extractions;
}

void TextSource::settle(std::size_t index, Result<PageWords> words, const PageVisitor* visit) {
    if (visit == nullptr) {
        keep(index, std::move(words));
        return;
    }
    if (m_problems[index].empty()) {
        if (words) {
            (*visit)(static_cast<int>(index), words.value());
        } else {
            m_problems[index] = words.error().message;
        }
    }
    // Handed over, not kept: a later words() extracts the page again.
    m_done[index] = kHandedOver;
    ++m_extractions;
}

void TextSource::prefetch(const std::vector<int>& pages, unsigned threads,
                          const PageVisitor* visit) {
    std::vector<int> todo;
    for (int page : pages) {
        if (page >= 0 && page < pageCount() &&
            m_done[static_cast<std::size_t>(page)] != (visit ? kHandedOver : kKept)) {
            todo.push_back(page);
        }
    }
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    if (threads == 0) {
        threads = usableCores();
    }
    const auto throughCatalog = m_throughCatalog
                                    ? m_frames.size()
                                    : static_cast<std::size_t>(std::count_if(
                                          m_frames.begin(), m_frames.end(),
                                          [](const PageFrame& frame) { return !frame.byObject; }));
    std::size_t workers =
        std::min<std::size_t>({threads, workersFor(throughCatalog, m_objects),
                               (todo.size() + kPagesPerClaim - 1) / kPagesPerClaim});
    if (workers == 0) {
        return;
    }

    // Each worker reads its own stretch of the document and then helps with
    // what is left of the stretches before it, never after: a poppler
    // document caches every page up to the furthest it has read through the
    // catalog (about 1.5 KB each), so the workers together cache at most
    // (workers + 1) / 2 times the document rather than once each. A worker writes only the slots of
    // the pages it claimed, so the kept vectors need no lock.
    struct Stretch {
        std::atomic<std::size_t> next;
        std::size_t end;
    };
    std::vector<Stretch> stretches(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        stretches[w].next = todo.size() * w / workers;
        stretches[w].end = todo.size() * (w + 1) / workers;
    }
    // Running out of memory anywhere in a worker stops every worker: the
    // pages not read by then are refused for want of memory, so the document
    // is refused with a clear message instead of the process ending.
    std::atomic<bool> outOfMemory{false};
    auto work = [&](PageReader& document, std::size_t first) {
        try {
            for (std::size_t n = 0; n <= first; ++n) {
                Stretch& stretch = stretches[first - n];
                while (!outOfMemory.load()) {
                    std::size_t begin = stretch.next.fetch_add(kPagesPerClaim);
                    if (begin >= stretch.end) {
                        break;
                    }
                    for (std::size_t k = begin; k < std::min(stretch.end, begin + kPagesPerClaim);
                         ++k) {
                        settle(static_cast<std::size_t>(todo[k]), extractPage(document, todo[k]),
                               visit);
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(workers);
        for (std::size_t w = 1; w < workers; ++w) {
            helpers.emplace_back([&, w] {
                try {
                    std::unique_ptr<PageReader> own = newReader();
                    PDFDoc& document = own->document();
                    if (document.isOk() && document.getNumPages() == pageCount()) {
                        work(*own, w);
                    }
                } catch (const std::bad_alloc&) {
                    outOfMemory = true;
                }
            });
        }
    } catch (const std::exception&) {
        // A worker that cannot be started (no memory for its stack) leaves
        // its stretch to the others.
    }
    // The calling thread works too, with a document of its own.
    work(reader(), 0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (outOfMemory) {
        for (int page : todo) {
            auto index = static_cast<std::size_t>(page);
            if (m_done[index] == kNotRead) {
                m_problems[index] = std::string(kOutOfMemoryProblem);
                m_done[index] = kHandedOver;
            }
        }
    }
}

}  // namespace tessaro::pdf
