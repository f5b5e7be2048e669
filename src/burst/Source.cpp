#include "burst/Source.h"

#include <system_error>

#include "burst/Scan.h"
#include "pdf/Document.h"

namespace tessaro::burst {

Result<std::shared_ptr<SourceDocument>> SourceDocument::open(const std::filesystem::path& path,
                                                             unsigned threads) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) {
        full = path;
    }
    Result<std::shared_ptr<pdf::Document>> opened = pdf::Document::open(full);
    if (!opened) {
        return fail(Errc::Unreadable, opened.error().message);
    }
    // Every page's words are read here, once, and only what a run reads of
    // each page is kept. A page that cannot be read whole could hold a
    // routing tag, so such a document is refused rather than have that page
    // taken for an untagged one.
    std::vector<PageDigest> digests(static_cast<std::size_t>(opened.value()->pageCount()));
    Result<void> read =
        opened.value()->readEachPage(threads, [&digests](int page, const pdf::PageWords& words) {
            digests[static_cast<std::size_t>(page)] = digestPage(words);
        });
    if (!read) {
        return fail(Errc::Unreadable, read.error().message);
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
