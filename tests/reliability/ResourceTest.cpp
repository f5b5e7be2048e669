#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BigPdf.h"
#include "Child.h"
#include "Figures.h"
#include "Workspace.h"
#include "pdf/Document.h"

namespace tessaro::reliability {
namespace {

namespace fs = std::filesystem;

// Generous bounds that only a runaway breaks (AddressSanitizer's shadow memory
// and quarantine need more); the real figures go to the suite's table.
const long kMaxPeakRssKb = underAddressSanitizer() ? 4096L * 1024 : 1536L * 1024;
constexpr unsigned long long kAddressSpace = 6ULL << 30;

struct ResourceCase {
    std::string name;
    std::function<void(const fs::path& file)> make;
    std::string command;  // values or process
    int exitStatus;
    std::string outContains;  // in standard output
    std::string errContains;  // in standard error
    // A refusal (exit status 1 or 2 with a message naming the page) is as
    // good as processing.
    bool refusalAllowed = false;
    // What else a run that processed the document must have made.
    std::function<void(const Workspace& space)> checkOutputs = nullptr;
};

// One page of one-letter words with the routing tag last. Poppler reads at
// most about 50,000 characters of a page, so the words are short enough for
// the tag to stay inside that.
std::string wordsPage(int words, bool numbered = false) {
    std::vector<std::string> lines;
    std::string line;
    for (int w = 0; w < words; ++w) {
        line += numbered ? "w" + std::to_string(w) + " " : (w % 2 == 0 ? "a " : "b ");
        if (w % 100 == 99) {
            lines.push_back(line);
            line.clear();
        }
    }
    lines.push_back(line + "xroute: many@example.org");
    return numbered ? textContent(lines, 2, 2.4, 1195) : textContent(lines, 4, 4.9, 1195);
}

// A recipient's pages come from all over a long document, parsed for copying
// a stretch at a time: each is the page of its own tag, in page order, after
// what the run keeps of the cover.
void eachRecipientHasItsOwnPages(const Workspace& space) {
    for (const char* value : {"r000", "r250", "r499"}) {
        SCOPED_TRACE(value);
        auto output = pdf::Document::open(space.home() / (std::string(value) + "@exampleorg.pdf"));
        ASSERT_TRUE(output) << output.error().message;
        ASSERT_GE(output.value()->pageCount(), 90);
        int lastPage = 0;
        for (int page = output.value()->pageCount() - 90; page < output.value()->pageCount();
             ++page) {
            const pdf::PageWords& words = output.value()->words(page);
            std::string text;
            for (std::size_t w = 0; w < words.size(); ++w) {
                text += words.word(w);
            }
            EXPECT_NE(text.find("xroute: " + std::string(value) + "@example.org"),
                      std::string::npos)
                << text;
            const int number = std::stoi(text.substr(text.find("page ") + 5));
            EXPECT_GT(number, lastPage) << text;
            lastPage = number;
        }
    }
}

std::vector<ResourceCase> resourceCases() {
    const std::size_t bomb = 256u << 20;
    // Three million nested graphics states: a few megabytes that would take
    // gigabytes to read.
    std::string nested = textContent({"xroute: nested@example.org"});
    for (int q = 0; q < 3000000; ++q) {
        nested += "q ";
    }
    return {
        {"flate-bomb-spaces",
         [bomb](const fs::path& f) { writeFlateBomb(f, "xroute: bomb@example.org", bomb, ' '); },
         "process", 0, "bomb@exampleorg.pdf", ""},
        {"flate-bomb-nul",
         [bomb](const fs::path& f) { writeFlateBomb(f, "xroute: nul@example.org", bomb, '\0'); },
         "values", 0, "nul@example.org", ""},
        {"flate-bomb-digits",
         [bomb](const fs::path& f) { writeFlateBomb(f, "xroute: digit@example.org", bomb, '7'); },
         "values", 0, "digit@example.org", ""},
        {"24000-words-one-page",
         [](const fs::path& f) {
             writeRawPdf(
                 f, 1, [](int) { return wordsPage(24000); }, 1200, 1200);
         },
         "process", 0, "many@exampleorg.pdf", ""},
        // About 270,000 characters: past what the text reader reads of a page,
        // with the tag at the end.
        {"40000-words-past-the-reader",
         [](const fs::path& f) {
             writeRawPdf(
                 f, 1, [](int) { return wordsPage(40000, true); }, 1200, 1200);
         },
         "process", 0, "many@exampleorg.pdf", "", true},
        {"q-nesting-bomb",
         [nested](const fs::path& f) { writeRawPdf(f, 1, [&nested](int) { return nested; }); },
         "process", 0, "nested@exampleorg.pdf", "", true},
        {"50000-pages", [](const fs::path& f) { writeStatements(f, 500, 90); }, "values", 0,
         "r499@example.org", ""},
        {"50000-pages-process", [](const fs::path& f) { writeStatements(f, 500, 90); }, "process",
         0, "r499@exampleorg.pdf", "", false, eachRecipientHasItsOwnPages},
        {"zero-pages", [](const fs::path& f) { writeZeroPagePdf(f); }, "process", 2, "",
         "zero-pages.pdf"},
    };
}

void PrintTo(const ResourceCase& c, std::ostream* out) {
    *out << c.name;
}

class BoundedResources : public ::testing::TestWithParam<ResourceCase> {};

// Each hostile document is processed or refused with a message, within
// bounded memory and well before the test's timeout.
TEST_P(BoundedResources, ProcessedOrRefusedWithinBounds) {
    const ResourceCase& c = GetParam();
    Workspace space;
    const fs::path file = space.root() / (c.name + ".pdf");
    c.make(file);

    ChildCommand command = space.processSpec(file);
    if (c.command == "values") {
        command.argv = {cliPath(), "--home", space.home().string(), "values", file.string()};
    }
    if (!underAddressSanitizer()) {
        command.addressSpace = kAddressSpace;
    }
    // Generous enough for the sanitizer build on a two-core machine; a runaway
    // (minutes per page) still ends here.
    command.timeout = std::chrono::seconds(underAddressSanitizer() ? 600 : 300);
    const ChildResult result = runChild(command);

    EXPECT_FALSE(result.timedOut) << c.name << " ran away";
    EXPECT_EQ(result.signal, 0) << c.name << "\n" << result.err;
    EXPECT_LT(result.peakRssKb, kMaxPeakRssKb) << c.name;
    const bool refused = c.refusalAllowed && (result.exitStatus == 1 || result.exitStatus == 2) &&
                         result.err.find("page 1") != std::string::npos;
    if (!refused) {
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name << "\n" << result.err;
        EXPECT_NE(result.out.find(c.outContains), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
    }
    if (c.exitStatus == 2 || refused) {
        // Refused: nothing made, nothing mailed.
        EXPECT_TRUE(fs::is_empty(space.outbox()));
        for (const auto& entry : fs::directory_iterator(space.home())) {
            if (entry.path().filename() != "header.pdf") {
                EXPECT_NE(entry.path().extension(), ".pdf") << entry.path();
            }
        }
        EXPECT_FALSE(result.err.empty()) << "refused without a message";
    }
    if (c.checkOutputs && result.exitStatus == 0) {
        c.checkOutputs(space);
    }
    const bool ok = !result.timedOut && result.signal == 0 &&
                    (result.exitStatus == c.exitStatus || refused) &&
                    result.peakRssKb < kMaxPeakRssKb;
    recordFigure({"resources", c.name, 1, ok ? 1 : 0, 0, result.seconds, result.peakRssKb,
                  c.command + " " + std::to_string(fs::file_size(file) / 1024) + " KB"});
}

// A document larger than the memory the run may have is refused with a
// clear message and exit status 2, leaving no file behind, partial or
// temporary: running out of memory never ends the process by a signal.
TEST(TooLittleMemory, TheDocumentIsRefusedWithAMessage) {
    if (underAddressSanitizer()) {
        GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
    }
    Workspace space;
    const fs::path file = space.root() / "statements.pdf";
    // 108,000 pages: twice what a run fits in this limit.
    writeStatements(file, 1200, 90);
    ChildCommand command = space.processSpec(file);
    command.addressSpace = 200ULL << 20;
    const ChildResult result = runChild(command);

    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_NE(result.err.find("more memory than is available"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(space.outbox()));
    for (const auto& entry : fs::directory_iterator(space.home())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "header.pdf" || entry.path().extension() != ".pdf") << name;
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
}

std::string caseName(const ::testing::TestParamInfo<ResourceCase>& param) {
    std::string name = param.param.name;
    for (char& c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Hostile, BoundedResources, ::testing::ValuesIn(resourceCases()), caseName);

}  // namespace
}  // namespace tessaro::reliability
