#include <sched.h>

#include <PDFDoc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>

#include "PageReader.h"
#include "PageText.h"
#include "TextSource.h"
#include "pdf/Document.h"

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
std::size_t workersWithin(std::size_t pages, std::size_t objects) {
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

std::vector<int> TextSource::toRead(const std::vector<int>& pages, const PageVisitor* visit) const {
    std::vector<int> todo;
    for (int page : pages) {
        if (page >= 0 && page < pageCount() &&
            m_done[static_cast<std::size_t>(page)] != (visit ? kHandedOver : kKept)) {
            todo.push_back(page);
        }
    }
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    return todo;
}

std::size_t TextSource::workersFor(std::size_t pages, unsigned threads) const {
    if (threads == 0) {
        threads = usableCores();
    }
    const auto throughCatalog = m_throughCatalog
                                    ? m_frames.size()
                                    : static_cast<std::size_t>(std::count_if(
                                          m_frames.begin(), m_frames.end(),
                                          [](const PageFrame& frame) { return !frame.byObject; }));
    return std::min<std::size_t>({threads, workersWithin(throughCatalog, m_objects),
                                  (pages + kPagesPerClaim - 1) / kPagesPerClaim});
}

void TextSource::refuseUnread(const std::vector<int>& pages) {
    for (int page : pages) {
        auto index = static_cast<std::size_t>(page);
        if (m_done[index] == kNotRead) {
            m_problems[index] = std::string(kOutOfMemoryProblem);
            m_done[index] = kHandedOver;
        }
    }
}

void TextSource::prefetch(const std::vector<int>& pages, unsigned threads, const PageVisitor* visit,
                          std::string_view anchor) {
    const std::vector<int> todo = toRead(pages, visit);
    const std::size_t workers = workersFor(todo.size(), threads);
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
                        settle(static_cast<std::size_t>(todo[k]),
                               visit != nullptr && !anchor.empty()
                                   ? extractAroundAnchor(document, todo[k], anchor)
                                   : extractPage(document, todo[k]),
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
        refuseUnread(todo);
    }
}

}  // namespace tessaro::pdf
