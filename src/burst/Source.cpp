#include "burst/Source.h"

#include <system_error>

#include "burst/Scan.h"
#include "pdf/Engine.h"

namespace tessaro::burst {

Result<std::shared_ptr<SourceDocument>> SourceDocument::open(const std::filesystem::path& path,
                                                             unsigned threads) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) {
        full = path;
    }
    std::shared_ptr<SourceDocument> source(new SourceDocument());
    source->m_engine = pdf::App::create();
    source->m_document = source->m_engine->CreateDocument();
    if (!source->m_document->Open(full)) {
        return fail(Errc::Unreadable, source->m_document->LastError());
    }
    // Every page's words are read here, once: a page that cannot be read
    // whole could hold a routing tag, so such a document is refused rather
    // than have that page taken for an untagged one.
    std::shared_ptr<pdf::JSObject> script = source->m_document->GetJSObject();
    if (!script || !script->prefetchAllPages(threads)) {
        std::string reason = source->m_document->LastError();
        source->m_document->Close();
        return fail(Errc::Unreadable, reason);
    }
    source->m_words = std::make_unique<ScriptWordSource>(script);
    source->m_path = full;
    return source;
}

SourceDocument::~SourceDocument() {
    m_words.reset();
    if (m_document) {
        m_document->Close();
    }
}

std::string SourceDocument::fileName() const {
    return m_document->GetFileName();
}

int SourceDocument::pageCount() const {
    return m_document->GetNumPages();
}

std::vector<std::string> routingValues(SourceDocument& document) {
    return scanPages(document.words(), [](const std::string&) {}).addressTable;
}

std::vector<std::string> addressList(SourceDocument& document) {
    return buildAddressList(document.words());
}

}  // namespace tessaro::burst
