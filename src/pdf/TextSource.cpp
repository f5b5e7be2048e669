#include "pdf/TextSource.h"

#include <ErrorCodes.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

namespace tessaro::pdf {
namespace {

void ignorePopplerMessage(ErrorCategory, Goffset, const char*) {}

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

std::unique_ptr<PDFDoc> loadDocument(const std::filesystem::path& path, const std::string* bytes) {
    quietPoppler();
    if (bytes != nullptr) {
        return std::make_unique<PDFDoc>(
            new MemStream(bytes->data(), 0, static_cast<Goffset>(bytes->size()), Object(objNull)));
    }
    return std::make_unique<PDFDoc>(std::make_unique<GooString>(path.string()));
}

void appendUtf8(std::string& out, char32_t code) {
    if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
        code = 0xFFFD;
    }
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Poppler's text device with bounds on what one page may cost. It counts the
// graphics-state nesting (poppler keeps every saved state, so a page of
// unmatched "q" takes gigabytes) and stops the page when it is too deep; it
// counts the characters poppler's text layout calls tiny (under 3 points
// wide, so the narrow letters and stops of 12-point text too), of which it
// keeps only the first kTinyCharLimit: past them an address would be read
// with letters missing.
class BoundedTextDevice : public TextOutputDev {
  public:
    BoundedTextDevice() : TextOutputDev(nullptr, false, 0, false, false) {}

    // True once the page has gone past a bound; poppler's abort check.
    static bool exceeded(void* device) {
        return static_cast<BoundedTextDevice*>(device)->m_tooDeep;
    }
    // The reason the page's text cannot be trusted whole, empty when none.
    std::string problem() const {
        if (m_tooDeep) {
            return "its content nests graphics states more than " + std::to_string(kMaxNesting) +
                   " deep";
        }
        if (m_tinyChars > kTinyCharLimit) {
            return "it holds more than " + std::to_string(kTinyCharLimit) +
                   " characters narrower than 3 points, more than the text reader keeps on a page";
        }
        return {};
    }

    void saveState(GfxState* state) override {
        if (++m_depth > kMaxNesting) {
            m_tooDeep = true;
        }
        TextOutputDev::saveState(state);
    }
    void restoreState(GfxState* state) override {
        if (m_depth > 0) {
            --m_depth;
        }
        TextOutputDev::restoreState(state);
    }

    // The same size test as poppler's text layout (advance less than 3
    // points both ways, char and word spacing left out), counted for every
    // character: at least as many as poppler counts.
    void drawChar(GfxState* state, double x, double y, double dx, double dy, double originX,
                  double originY, CharCode code, int nBytes, const Unicode* u, int uLen) override {
        double spacing = state->getCharSpace();
        if (code == static_cast<CharCode>(0x20)) {
            spacing += state->getWordSpace();
        }
        double spaceX = 0;
        double spaceY = 0;
        state->textTransformDelta(spacing * state->getHorizScaling(), 0, &spaceX, &spaceY);
        double width = 0;
        double height = 0;
        state->transformDelta(dx - spaceX, dy - spaceY, &width, &height);
        if (std::fabs(width) < 3 && std::fabs(height) < 3) {
            ++m_tinyChars;
        }
        TextOutputDev::drawChar(state, x, y, dx, dy, originX, originY, code, nBytes, u, uLen);
    }

    // Deeper than any real producer nests (they stay under a few dozen);
    // each level costs poppler about a kilobyte.
    static constexpr int kMaxNesting = 10000;
    // Poppler's text layout drops tiny characters past this many on a page.
    static constexpr long kTinyCharLimit = 50000;

  private:
    int m_depth = 0;
    // Set once the depth passes the bound: poppler restores every state
    // when the page ends.
    bool m_tooDeep = false;
    long m_tinyChars = 0;
};

// The words of one page in poppler's reading order, as its text layout
// gives them (the settings of poppler's own word list for applications).
// Fails, naming the cause, when the page cannot be read whole within bounds.
Result<PageWords> extractPage(PDFDoc& document, int index) {
    try {
        BoundedTextDevice device;
        if (!device.isOk()) {
            return PageWords{};
        }
        document.displayPage(&device, index + 1, 72, 72, 0, false, false, false,
                             &BoundedTextDevice::exceeded, &device);
        if (std::string problem = device.problem(); !problem.empty()) {
            return fail(problem);
        }
        std::unique_ptr<TextWordList> list = device.makeWordList();
        std::vector<WordBox> boxes;
        boxes.reserve(static_cast<std::size_t>(list->getLength()));
        for (int i = 0; i < list->getLength(); ++i) {
            const TextWord* word = list->get(i);
            WordBox& box = boxes.emplace_back();
            box.text.reserve(static_cast<std::size_t>(word->getLength()));
            for (int c = 0; c < word->getLength(); ++c) {
                appendUtf8(box.text, static_cast<char32_t>(*word->getChar(c)));
            }
            word->getBBox(&box.xMin, &box.yMin, &box.xMax, &box.yMax);
            box.rotation = word->getRotation();
            box.spaceAfter = word->hasSpaceAfter();
        }
        return PageWords::fromBoxes(boxes);
    } catch (const std::bad_alloc&) {
        return fail("reading its text needs more memory than is available");
    } catch (const std::exception& error) {
        return fail("its text cannot be read (" + std::string(error.what()) + ")");
    }
}

// Workers take pages in runs of this many.
constexpr std::size_t kPagesPerClaim = 8;

// More workers than this gain little (text layout is bound by memory more
// than by cores) and each costs some megabytes of poppler state and heap.
constexpr std::size_t kMaxWorkers = 4;

}  // namespace

void quietPoppler() {
    static std::once_flag once;
    // Poppler's global parameters live as long as the process; a document
    // made before this would print its messages.
    std::call_once(once, [] {
        static GlobalParamsIniter parameters(ignorePopplerMessage);
        setErrorCallback(ignorePopplerMessage);
    });
}

TextSource::TextSource(std::filesystem::path path, std::shared_ptr<const std::string> bytes,
                       std::unique_ptr<PDFDoc> document)
    : m_path(std::move(path)), m_bytes(std::move(bytes)), m_document(std::move(document)) {
    int pages = std::max(0, m_document->getNumPages());
    m_pages.resize(static_cast<std::size_t>(pages));
    m_done.assign(static_cast<std::size_t>(pages), 0);
    m_problems.resize(static_cast<std::size_t>(pages));
}

TextSource::~TextSource() = default;

Result<std::shared_ptr<TextSource>> TextSource::load(const std::filesystem::path& path,
                                                     std::uintmax_t inMemoryLimit) {
    std::shared_ptr<const std::string> bytes = readSmallFile(path, inMemoryLimit);
    std::unique_ptr<PDFDoc> document = loadDocument(path, bytes.get());
    if (!document->isOk()) {
        return fail(document->getErrorCode() == errEncrypted ? "it is encrypted with a password"
                                                             : "poppler cannot read it");
    }
    return std::shared_ptr<TextSource>(new TextSource(path, std::move(bytes), std::move(document)));
}

const PageWords& TextSource::words(int page) {
    static const PageWords kNone;
    if (page < 0 || page >= pageCount()) {
        return kNone;
    }
    auto index = static_cast<std::size_t>(page);
    if (!m_done[index]) {
        keep(index, extractPage(*m_document, page));
    }
    return m_pages[index];
}

const std::string& TextSource::problem(int page) {
    static const std::string kNone;
    if (page < 0 || page >= pageCount()) {
        return kNone;
    }
    words(page);
    return m_problems[static_cast<std::size_t>(page)];
}

void TextSource::keep(std::size_t index, Result<PageWords> words) {
    if (words) {
        m_pages[index] = std::move(words.value());
    } else {
        m_pages[index] = PageWords{};
        m_problems[index] = words.error().message;
    }
    m_done[index] = 1;
    ++m_extractions;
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
    std::size_t workers = std::min<std::size_t>(
        {threads, kMaxWorkers, (todo.size() + kPagesPerClaim - 1) / kPagesPerClaim});
    if (workers == 0) {
        return;
    }

    // Each worker starts on its own stretch of the document, so its poppler
    // document caches few pages of the others, and then helps with what is
    // left of the others' stretches. A worker writes only the slots of the
    // pages it claimed, so the kept vectors need no lock.
    struct Stretch {
        std::atomic<std::size_t> next;
        std::size_t end;
    };
    std::vector<Stretch> stretches(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        stretches[w].next = todo.size() * w / workers;
        stretches[w].end = todo.size() * (w + 1) / workers;
    }
    auto work = [&](PDFDoc& document, std::size_t first) {
        for (std::size_t n = 0; n < workers; ++n) {
            Stretch& stretch = stretches[(first + n) % workers];
            for (;;) {
                std::size_t begin = stretch.next.fetch_add(kPagesPerClaim);
                if (begin >= stretch.end) {
                    break;
                }
                for (std::size_t k = begin; k < std::min(stretch.end, begin + kPagesPerClaim);
                     ++k) {
                    keep(static_cast<std::size_t>(todo[k]), extractPage(document, todo[k]));
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t w = 1; w < workers; ++w) {
        helpers.emplace_back([&, w] {
            std::unique_ptr<PDFDoc> own = loadDocument(m_path, m_bytes.get());
            if (own->isOk() && own->getNumPages() == pageCount()) {
                work(*own, w);
            }
        });
    }
    // The calling thread works with the document it already holds.
    work(*m_document, 0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

}  // namespace tessaro::pdf
