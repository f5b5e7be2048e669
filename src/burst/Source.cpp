#include "burst/Source.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "burst/Run.h"
#include "burst/Scan.h"
#include "pdf/Document.h"

namespace tessaro::burst {
namespace {

// Pages read around their tag with no word just before it on its line leave
// unknown whether a word comes before the tag. That counts only for a page
// without a tag and without words of its own that no page known to have
// such a word comes before (the scan indexes it only after a word): the
// pages of unknown lead before it are read again whole, in order, until
// one has a word before its tag.
Result<void> settleLeads(pdf::Document& document, std::vector<PageDigest>& digests) {
    bool saw = false;
    std::vector<std::size_t> unknown;
    for (std::size_t p = 0; p < digests.size() && !saw; ++p) {
        const PageDigest& digest = digests[p];
        if (digest.tagIndex >= 0 && !digest.leadKnown) {
            unknown.push_back(p);
            continue;
        }
        saw = digest.textBeforeTag;
        if (digest.tagIndex >= 0 || saw) {
            continue;
        }
        for (std::size_t q : unknown) {
            const int page = static_cast<int>(q);
            digests[q] = digestPage(document.words(page));
            if (std::string problem = document.pageProblem(page); !problem.empty()) {
                return fail(Errc::Unreadable, problem);
            }
            if (digests[q].textBeforeTag) {
                saw = true;
                break;
            }
        }
        unknown.clear();
    }
    return {};
}

}  // namespace

Result<std::shared_ptr<SourceDocument>> SourceDocument::open(const std::filesystem::path& path,
                                                             unsigned threads,
                                                             RunObserver* observer) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) {
        full = path;
    }
    if (observer != nullptr) {
        // Opening walks every page's objects before the words are read.
        observer->status(kReadingPages);
    }
    Result<std::shared_ptr<pdf::Document>> opened = pdf::Document::open(full);
    if (!opened) {
        return fail(Errc::Unreadable, opened.error().message);
    }
    // Every page's words are read here, once, and only what a run reads of
    // each page is kept. A page that cannot be read whole could hold a
    // routing tag, so such a document is refused rather than have that page
    // taken for an untagged one.
    const int pages = opened.value()->pageCount();
    std::vector<PageDigest> digests(static_cast<std::size_t>(pages));
    // Progress about every half per cent, so a long document shows it moving
    // without the workers waiting on the front end.
    const int step = std::max(1, pages / 200);
    std::atomic<int> done{0};
    std::mutex shown;
    int lastShown = 0;
    if (observer != nullptr) {
        observer->progress({RunProgress::Phase::Read, 0, pages});
    }
    Result<void> read = opened.value()->readEachPage(
        threads,
        [&](int page, const pdf::PageWords& words) {
            digests[static_cast<std::size_t>(page)] = digestPage(words);
            const int now = ++done;
            if (observer != nullptr && now % step == 0 && now < pages) {
                // Workers count at once: a count is shown only when it is
                // past the last one shown, so the progress never goes back.
                std::lock_guard<std::mutex> lock(shown);
                if (now > lastShown) {
                    lastShown = now;
                    observer->progress({RunProgress::Phase::Read, now, pages});
                }
            }
        },
        kRoutingTag);
    if (!read) {
        return fail(Errc::Unreadable, read.error().message);
    }
    if (Result<void> settled = settleLeads(*opened.value(), digests); !settled) {
        return settled.error();
    }
    if (observer != nullptr) {
        observer->progress({RunProgress::Phase::Read, pages, pages});
    }
    std::shared_ptr<SourceDocument> source(new SourceDocument());
    source->m_document = std::move(opened.value());
    source->m_words = std::make_unique<DigestWordSource>(std::move(digests));
    source->m_path = full;
    return source;
}

SourceDocument::~SourceDocument() = default;

std::string SourceDocument::fileName() const {
    return m_document->fileName();
}

int SourceDocument::pageCount() const {
    return m_document->pageCount();
}

std::vector<std::string> SourceDocument::warnings() const {
    return m_document->warnings();
}

std::vector<std::string> routingValues(SourceDocument& document) {
    return scanPages(document.words(), [](const std::string&) {}).addressTable;
}

std::vector<std::string> addressList(SourceDocument& document) {
    return buildAddressList(document.words());
}

}  // namespace tessaro::burst
