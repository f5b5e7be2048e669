#include "PageText.h"

#include <TextOutputDev.h>

#include <exception>
#include <memory>
#include <new>
#include <string>

#include "PageReader.h"
#include "TextSource.h"
#include "common/Text.h"

namespace tessaro::pdf {
namespace {

// Displays one page on the reader's device and gives poppler's word list of
// it in reading order, as its text layout gives it (the settings of
// poppler's own word list for applications); null when the device cannot
// read at all (no words). Fails, naming the cause, when the page cannot be
// read whole within bounds or poppler reports an error on it. The list lives
// until the device's next page.
Result<std::unique_ptr<TextWordList>> wordList(PageReader& reader, int index) {
    PageErrors errors;
    CollectPageErrors collect(&errors);
    BoundedTextDevice* device = &reader.device();
    if (!device->isOk()) {
        return std::unique_ptr<TextWordList>();
    }
    if (std::string problem = reader.resourcesProblem(index); !problem.empty()) {
        return fail(problem);
    }
    if (!reader.display(device, index, &BoundedTextDevice::exceeded, device)) {
        return fail("poppler cannot read the file again");
    }
    if (std::string problem = device->problem(); !problem.empty()) {
        return fail(problem);
    }
    if (errors.count > 0) {
        return fail(errorCause(errors));
    }
    return device->makeWordList();
}

// Fills `box` with one word of poppler's list, its text buffer reused.
void fillBox(const TextWord& word, WordBox& box) {
    box.text.clear();
    box.text.reserve(static_cast<std::size_t>(word.getLength()));
    for (int c = 0; c < word.getLength(); ++c) {
        appendUtf8(box.text, static_cast<char32_t>(*word.getChar(c)));
    }
    word.getBBox(&box.xMin, &box.yMin, &box.xMax, &box.yMax);
    box.rotation = word.getRotation();
    box.spaceAfter = word.hasSpaceAfter();
}

// Reads one page's word list with `use` (given the list, or null for no
// words), turning what goes wrong on the way into the page's cause.
template <typename Use>
auto readWordList(PageReader& reader, int index, Use use) -> decltype(use(nullptr)) {
    try {
        Result<std::unique_ptr<TextWordList>> list = wordList(reader, index);
        if (!list) {
            return list.error();
        }
        return use(list.value().get());
    } catch (const std::bad_alloc&) {
        return fail(std::string(kOutOfMemoryProblem));
    } catch (const std::exception& error) {
        return fail("its text cannot be read (" + std::string(error.what()) + ")");
    }
}

}  // namespace

// The boxes of one page's words in poppler's reading order.
Result<std::vector<WordBox>> extractBoxes(PageReader& reader, int index) {
    return readWordList(reader, index, [](TextWordList* list) {
        std::vector<WordBox> boxes;
        if (list == nullptr) {
            return Result<std::vector<WordBox>>(std::move(boxes));
        }
        boxes.reserve(static_cast<std::size_t>(list->getLength()));
        for (int i = 0; i < list->getLength(); ++i) {
            fillBox(*list->get(i), boxes.emplace_back());
        }
        return Result<std::vector<WordBox>>(std::move(boxes));
    });
}

// The words of one page with their trailing white space, made as the boxes
// are read, without keeping them.
Result<PageWords> extractPage(PageReader& reader, int index) {
    return readWordList(reader, index, [](TextWordList* list) {
        if (list == nullptr) {
            return Result<PageWords>(PageWords{});
        }
        const auto count = static_cast<std::size_t>(list->getLength());
        // A byte a character and one for the space: what the text takes
        // when it is ASCII.
        std::size_t bytes = count;
        for (std::size_t i = 0; i < count; ++i) {
            bytes += static_cast<std::size_t>(list->get(static_cast<int>(i))->getLength());
        }
        PageWords::Builder builder(bytes, count);
        for (std::size_t i = 0; i < count; ++i) {
            fillBox(*list->get(static_cast<int>(i)), builder.next());
            builder.add();
        }
        return Result<PageWords>(builder.finish());
    });
}

}  // namespace tessaro::pdf
