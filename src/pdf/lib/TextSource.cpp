#include "TextSource.h"

#include <ErrorCodes.h>
#include <PDFDoc.h>
#include <Page.h>
#include <XRef.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "PageReader.h"
#include "PageText.h"
#include "PageTree.h"
#include "PopplerErrors.h"
#include "pdf/Errc.h"

namespace tessaro::pdf {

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

namespace {

// Whether the page count the tree's root gives is a number poppler can be
// left to walk before the tree's own walk has counted the pages: one no
// larger than the file's objects (a root may claim 2^31 - 1 pages).
bool countWorthTrying(PDFDoc& document) {
    XRef* xref = document.getXRef();
    Object catalog = xref->getCatalog();
    if (!catalog.isDict()) {
        return false;
    }
    Object root = catalog.dictLookup("Pages");
    if (!root.isDict()) {
        return false;
    }
    Object count = root.dictLookup("Count");
    return count.isInt() && count.getInt() >= 0 && count.getInt() <= xref->getNumObjects();
}

}  // namespace

Result<std::shared_ptr<TextSource>> TextSource::load(const std::filesystem::path& path,
                                                     std::shared_ptr<const std::string> bytes) {
    // Whether poppler rebuilt a document's cross-reference table after it
    // was loaded, while its pages or its tree were walked.
    auto rebuilt = std::make_shared<std::atomic<bool>>(false);
    auto onRebuilt = [rebuilt] { *rebuilt = true; };
    std::unique_ptr<PDFDoc> document = loadDocument(path, bytes.get(), onRebuilt);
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
    // The walk of the tree runs on a document of its own beside poppler's
    // walk of the pages here (on 50,000 pages each takes a few tenths of a
    // second), when the root's count is one poppler may be trusted with.
    // Both are made again one after the other on a fresh document, as they
    // were, in the rare file whose count the walk disagrees with, and in a
    // damaged one whose table poppler rebuilt during them: the walk of the
    // tree would have rebuilt it before the pages were walked, which then
    // raise no error for it.
    std::future<Result<PageTree>> walked;
    std::shared_ptr<TextSource> source;
    if (!*rebuilt && countWorthTrying(*document)) {
        walked = std::async(std::launch::async, [path, held = bytes, onRebuilt] {
            std::unique_ptr<PDFDoc> own = loadDocument(path, held.get(), onRebuilt);
            if (!own->isOk()) {
                return Result<PageTree>(fail(Errc::Damaged, "poppler cannot read it"));
            }
            return walkPageTree(*own->getXRef());
        });
        source.reset(new TextSource(path, bytes, std::move(document), std::nullopt));
    }
    Result<PageTree> tree = walked.valid() ? walked.get() : walkPageTree(*document->getXRef());
    if (source && (*rebuilt || (tree && tree->countDisagrees()))) {
        source.reset();
        document = loadDocument(path, bytes.get());
        if (!document->isOk()) {
            return fail(Errc::Damaged, "poppler cannot read it");
        }
        tree = walkPageTree(*document->getXRef());
    }
    if (!tree) {
        return tree.error();
    }
    std::vector<std::string> warnings;
    if (!source) {
        std::optional<int> settled;
        if (tree->countDisagrees()) {
            settled = static_cast<int>(tree->pages.size());
            settlePageCount(*document, *settled);
            warnings.push_back(tree->countWarning());
        }
        source.reset(new TextSource(path, std::move(bytes), std::move(document), settled));
    }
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

}  // namespace tessaro::pdf
