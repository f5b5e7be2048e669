#include "pdf/TextSource.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace tessaro::pdf {
namespace {

void ignorePopplerMessage(const std::string&, void*) {}

std::unique_ptr<poppler::document> loadDocument(const std::filesystem::path& path) {
    quietPoppler();
    return std::unique_ptr<poppler::document>(poppler::document::load_from_file(path.string()));
}

PageWords extractPage(poppler::document& document, int index) {
    std::unique_ptr<poppler::page> page(document.create_page(index));
    if (!page) {
        return {};
    }
    std::vector<poppler::text_box> list = page->text_list();
    std::vector<WordBox> boxes;
    boxes.reserve(list.size());
    for (const poppler::text_box& item : list) {
        poppler::byte_array utf8 = item.text().to_utf8();
        poppler::rectf box = item.bbox();
        boxes.push_back(WordBox{std::string(utf8.begin(), utf8.end()), box.left(), box.top(),
                                box.right(), box.bottom(), item.rotation(),
                                item.has_space_after()});
    }
    return PageWords::fromBoxes(boxes);
}

// Workers take pages in runs of this many, so each stays in one part of the
// file and the runs still balance out between workers.
constexpr std::size_t kPagesPerClaim = 8;

}  // namespace

void quietPoppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(ignorePopplerMessage, nullptr); });
}

TextSource::TextSource(std::filesystem::path path, std::unique_ptr<poppler::document> document)
    : m_path(std::move(path)), m_document(std::move(document)) {
    int pages = std::max(0, m_document->pages());
    m_pages.resize(static_cast<std::size_t>(pages));
    m_done.assign(static_cast<std::size_t>(pages), 0);
}

TextSource::~TextSource() = default;

Result<std::shared_ptr<TextSource>> TextSource::load(const std::filesystem::path& path) {
    std::unique_ptr<poppler::document> document = loadDocument(path);
    if (!document) {
        return fail("poppler cannot read it");
    }
    if (document->is_locked()) {
        return fail("it is encrypted with a password");
    }
    return std::shared_ptr<TextSource>(new TextSource(path, std::move(document)));
}

const PageWords& TextSource::words(int page) {
    static const PageWords kNone;
    if (page < 0 || page >= pageCount()) {
        return kNone;
    }
    auto index = static_cast<std::size_t>(page);
    if (!m_done[index]) {
        m_pages[index] = extractPage(*m_document, page);
        m_done[index] = 1;
        ++m_extractions;
    }
    return m_pages[index];
}

void TextSource::prefetch(const std::vector<int>& pages, unsigned threads) {
    std::vector<int> todo;
    for (int page : pages) {
        if (page >= 0 && page < pageCount() && !m_done[static_cast<std::size_t>(page)]) {
            todo.push_back(page);
        }
    }
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    std::size_t claims = (todo.size() + kPagesPerClaim - 1) / kPagesPerClaim;
    std::size_t workers = std::min<std::size_t>(threads, claims);

    // Each worker writes only the slots of the pages it claimed, so the kept
    // vectors need no lock; the calling thread works with the document it
    // already holds.
    std::atomic<std::size_t> nextClaim{0};
    auto work = [&](poppler::document& document) {
        for (;;) {
            std::size_t claim = nextClaim.fetch_add(1);
            if (claim >= claims) {
                return;
            }
            std::size_t end = std::min(todo.size(), (claim + 1) * kPagesPerClaim);
            for (std::size_t k = claim * kPagesPerClaim; k < end; ++k) {
                auto index = static_cast<std::size_t>(todo[k]);
                m_pages[index] = extractPage(document, todo[k]);
                m_done[index] = 1;
                ++m_extractions;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t w = 1; w < workers; ++w) {
        helpers.emplace_back([&] {
            std::unique_ptr<poppler::document> own = loadDocument(m_path);
            if (own && !own->is_locked() && own->pages() == pageCount()) {
                work(*own);
            }
        });
    }
    work(*m_document);
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

}  // namespace tessaro::pdf
