#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "BigPdf.h"
#include "Child.h"
#include "Figures.h"
#include "Workspace.h"
#include "pdf/Document.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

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
    // What else a run that processed the document must have made: the
    // recipients it finds without their pages (each a loss).
    std::function<int(const Workspace& space)> checkOutputs = nullptr;
    // Bounds of the row beside the suite's own (a row past them did not
    // survive; the test itself takes no time): 0 for none.
    double maxSeconds = 0;
    long maxPeakRssKb = 0;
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
int eachRecipientHasItsOwnPages(const Workspace& space) {
    int lost = 0;
    for (const char* value : {"r000", "r250", "r499"}) {
        SCOPED_TRACE(value);
        auto output = pdf::Document::open(space.home() / (std::string(value) + "@exampleorg.pdf"));
        EXPECT_TRUE(output) << output.error().message;
        if (!output || output.value()->pageCount() < 90) {
            ++lost;
            continue;
        }
        int wrong = 0;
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
            const std::size_t at = text.find("page ");
            const int number = at == std::string::npos ? 0 : std::stoi(text.substr(at + 5));
            EXPECT_GT(number, lastPage) << text;
            if (text.find("xroute: " + std::string(value) + "@example.org") == std::string::npos ||
                number <= lastPage) {
                ++wrong;
            }
            lastPage = number;
        }
        lost += wrong > 0 ? 1 : 0;
    }
    return lost;
}

// Nine recipients and a print page under a page tree whose root counts five
// pages: each of them must get their page.
int everyPageOfTheTreeWent(const Workspace& space) {
    int lost = 0;
    for (int p = 0; p < 10; ++p) {
        const std::string name = p == 7 ? "print.pdf" : "p" + std::to_string(p) + "@exampleorg.pdf";
        const int pages = pageCount(space.home() / name);
        EXPECT_EQ(pages, 2) << name;
        lost += pages == 2 ? 0 : 1;
    }
    return lost;
}

std::vector<std::string> treeLines() {
    std::vector<std::string> lines;
    for (int p = 0; p < 10; ++p) {
        lines.push_back(p == 7 ? "xroute: print"
                               : "xroute: p" + std::to_string(p) + "@example.org");
    }
    return lines;
}

// A Type0 font whose ToUnicode CMap maps every 16-bit code to 60 characters,
// sixty times over: 1.6 KB that poppler would expand to over a gigabyte.
void writeHugeToUnicode(const fs::path& file) {
    std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n60 beginbfrange\n";
    std::string wide;
    for (int c = 0; c < 60; ++c) {
        wide += "0041";
    }
    for (int r = 0; r < 60; ++r) {
        cmap += "<0000> <FFFF> <" + wide + ">\n";
    }
    cmap += "endbfrange\nendcmap end end\n";
    testing::writeFile(
        file,
        testing::rawPdf(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources "
             "<< /Font << /F1 5 0 R /C0 6 0 R >> >> >>",
             testing::rawStream("BT /F1 12 Tf 72 720 Td (xroute: cmap@example.org) Tj ET\n"
                                "BT /C0 12 Tf 72 700 Td <00410042> Tj ET\n"),
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
             "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
             "/DescendantFonts [7 0 R] /ToUnicode 8 0 R >>",
             "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /CIDSystemInfo << /Registry "
             "(Adobe) /Ordering (Identity) /Supplement 0 >> /DW 500 >>",
             testing::rawStream(cmap)}));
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
        // 0.9 MB that inflates to some 900 MB of text shows that draw nothing:
        // refused by its operator budget within ten seconds.
        {"tj-run-flate",
         [](const fs::path& f) {
             writeFlateRun(f, "BT /F1 12 Tf 72 720 Td (xroute: tj@example.org) Tj\n",
                           "[() -1] TJ\n", 42000000, "ET\n");
         },
         "process", 2, "", "content operators", false, nullptr, 10},
        {"tounicode-huge-ranges", writeHugeToUnicode, "process", 2, "", "ToUnicode", false, nullptr,
         0, 500L * 1024},
        {"page-tree-count-too-small",
         [](const fs::path& f) {
             testing::writeFile(f, testing::pageTreePdf(treeLines(), "5", 3));
         },
         "process", 0, "p9@exampleorg.pdf", "(/Count) but lists 10", false, everyPageOfTheTreeWent},
        {"page-tree-count-2147483647",
         [](const fs::path& f) {
             testing::writeFile(f, testing::pageTreePdf(treeLines(), "2147483647", 4));
         },
         "values", 0, "p9@example.org", "2147483647 pages (/Count) but lists 10"},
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

    const long maxPeakRssKb = c.maxPeakRssKb > 0 && !underAddressSanitizer()
                                  ? std::min(c.maxPeakRssKb, kMaxPeakRssKb)
                                  : kMaxPeakRssKb;
    EXPECT_FALSE(result.timedOut) << c.name << " ran away";
    EXPECT_EQ(result.signal, 0) << c.name << "\n" << result.err;
    EXPECT_LT(result.peakRssKb, maxPeakRssKb) << c.name;
    const bool refused = c.refusalAllowed && (result.exitStatus == 1 || result.exitStatus == 2) &&
                         result.err.find("page 1") != std::string::npos;
    if (!refused) {
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name << "\n" << result.err;
        EXPECT_NE(result.out.find(c.outContains), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
    }
    // Losses: a recipient of a processed document without its file, and a
    // file made or mailed for a refused one (half of a run that said no).
    int lost = 0;
    if (result.exitStatus == 0 && !refused) {
        const bool made = c.command == "process"
                              ? fs::exists(space.home() / c.outContains)
                              : result.out.find(c.outContains) != std::string::npos;
        lost += made ? 0 : 1;
        if (c.checkOutputs) {
            lost += c.checkOutputs(space);
        }
    }
    if (c.exitStatus == 2 || refused) {
        // Refused: nothing made, nothing mailed.
        for (const auto& entry : fs::directory_iterator(space.outbox())) {
            ADD_FAILURE() << "mailed although refused: " << entry.path();
            ++lost;
        }
        for (const auto& entry : fs::directory_iterator(space.home())) {
            if (entry.path().filename() != "header.pdf" && entry.path().extension() == ".pdf") {
                ADD_FAILURE() << "made although refused: " << entry.path();
                ++lost;
            }
        }
        EXPECT_FALSE(result.err.empty()) << "refused without a message";
    }
    const bool inTime = c.maxSeconds <= 0 || result.seconds <= c.maxSeconds;
    const bool ok = !result.timedOut && result.signal == 0 &&
                    (result.exitStatus == c.exitStatus || refused) &&
                    result.peakRssKb < maxPeakRssKb && inTime && lost == 0;
    std::string note = c.command + " " + std::to_string(fs::file_size(file) / 1024) + " KB";
    if (c.maxSeconds > 0) {
        note += ", within " + std::to_string(static_cast<int>(c.maxSeconds)) + " s" +
                (inTime ? "" : ": NOT");
    }
    if (c.maxPeakRssKb > 0) {
        note += ", under " + std::to_string(maxPeakRssKb / 1024) + " MB";
    }
    if (result.exitStatus == 2 && !result.err.empty()) {
        note += "; " + result.err.substr(0, result.err.find('\n')).substr(0, 120);
    }
    recordFigure(
        {"resources", c.name, 1, ok ? 1 : 0, lost, result.seconds, result.peakRssKb, note});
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
