#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helpers.h"
#include "pdf/Document.h"
#include "pdf/Output.h"
#include "support/TempDir.h"

namespace tessaro::pdf {
namespace {

using testing::TempDir;

std::vector<std::string> taggedLines(int pages) {
    std::vector<std::string> lines;
    for (int p = 0; p < pages; ++p) {
        lines.push_back("xroute: p" + std::to_string(p) + "@example.org");
    }
    return lines;
}

// A tree of `pages` pages whose root lists `rootKids` (text) and whose
// objects after the first three are given: for trees no producer writes.
std::string treeOf(const std::string& rootKids, const std::vector<std::string>& more) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [" + rootKids + "] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
    objects.insert(objects.end(), more.begin(), more.end());
    return test::rawPdf(objects);
}

// The root's kids: page 3 0, `times` over.
std::string repeatedKid(int times) {
    std::string kids;
    kids.reserve(static_cast<std::size_t>(times) * 6);
    for (int k = 0; k < times; ++k) {
        kids += "3 0 R ";
    }
    return kids;
}

// A chain of `levels` nodes below the root, the last holding one page.
std::string chainOf(int levels) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
    for (int level = 0; level < levels; ++level) {
        const int self = 3 + level;
        objects.push_back("<< /Type /Pages /Parent " + std::to_string(self - 1) + " 0 R /Kids [" +
                          std::to_string(self + 1) + " 0 R] /Count 1 >>");
    }
    const int page = 3 + levels;
    objects.push_back("<< /Type /Page /Parent " + std::to_string(page - 1) +
                      " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(page + 1) +
                      " 0 R /Resources << /Font << /F1 " + std::to_string(page + 2) +
                      " 0 R >> >> >>");
    objects.push_back(test::rawStream("BT /F1 12 Tf 72 720 Td (xroute: deep@example.org) Tj ET"));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return test::rawPdf(objects);
}

// The pages are those the tree lists, whatever its root's /Count says: a
// count too small would drop the last pages (and their recipients) without a
// word, one of 2^31-1 would make pages of nothing. A count that disagrees is
// named in a warning; the pages read and copy as any others.
TEST(PageTreeTest, EveryPageTheTreeListsIsReadWhateverItsCountSays) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string count;
        int perNode;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"smaller", "5", 4,
         "its page tree says it holds 5 pages (/Count) but lists 9; all 9 are read"},
        {"smaller-flat", "5", 0,
         "its page tree says it holds 5 pages (/Count) but lists 9; all 9 are read"},
        {"huge", "2147483647", 4,
         "its page tree says it holds 2147483647 pages (/Count) but lists 9; all 9 are read"},
        {"negative", "-3", 0,
         "its page tree says it holds -3 pages (/Count) but lists 9; all 9 are read"},
        {"missing", "", 2,
         "its page tree gives no page count (/Count) but lists 9; all 9 are read"},
        {"right", "9", 4, ""},
    };
    testing::writeCover(dir / "header.pdf", 1);
    std::shared_ptr<Document> cover = test::openOrFail(dir / "header.pdf");
    ASSERT_TRUE(cover);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".pdf");
        testing::writeFile(path, testing::pageTreePdf(taggedLines(9), c.count, c.perNode));
        std::shared_ptr<Document> document = test::openOrFail(path);
        ASSERT_TRUE(document);
        ASSERT_EQ(document->pageCount(), 9);
        EXPECT_TRUE(document->readAllWords(2));
        EXPECT_EQ(test::pageText(*document, 8), "xroute: p8@example.org ");
        EXPECT_EQ(test::pageText(*document, 4), "xroute: p4@example.org ");
        EXPECT_EQ(document->warnings(),
                  c.warning.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{path.string() + ": " + c.warning});
        Result<Output> output = Output::fromCover(*cover);
        ASSERT_TRUE(output);
        ASSERT_TRUE(output->appendPages(*document, 6, 3));
        ASSERT_TRUE(output->save(dir / "out.pdf"));
        EXPECT_EQ(test::savedPageTexts(dir / "out.pdf"),
                  (std::vector<std::string>{"Cover page 1 ", "xroute: p6@example.org ",
                                            "xroute: p7@example.org ", "xroute: p8@example.org "}));
    }
}

// A tree that loops, shares a node, nests absurdly deep or lists a page a
// million times would make pages without end (or walk for ever): it is
// refused as damaged, naming the node.
// A deep tree within the bound opens.
TEST(PageTreeTest, ALoopingSharedOrAbsurdlyDeepTreeIsRefusedByName) {
    TempDir dir;
    const std::string node = "<< /Type /Pages /Parent 2 0 R /Kids [";
    struct Case {
        std::string name;
        std::string pdf;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"root-in-itself", treeOf("3 0 R 2 0 R", {}),
         "its page tree loops (node 2 0 lists itself among its kids)"},
        {"loop-below", treeOf("3 0 R 4 0 R", {node + "3 0 R 5 0 R] >>", node + "4 0 R] >>"}),
         "its page tree loops (node 4 0 lists itself among its kids, through node 5 0)"},
        {"shared-node", treeOf("4 0 R 4 0 R", {node + "3 0 R] >>"}),
         "its page tree is damaged (node 4 0 is listed by more than one node)"},
        {"direct-kid", treeOf("3 0 R << /Type /Page >>", {}),
         "its page tree is damaged (node 2 0 lists a kid that is not a reference to an object)"},
        {"no-kids-list", treeOf("4 0 R", {"<< /Type /Pages /Kids 7 >>"}),
         "its page tree is damaged (node 4 0 has no list of kids)"},
        {"too-deep", chainOf(200), "its page tree nests more than 128 levels deep (at node 130 0)"},
        {"one-page-a-million-times", treeOf(repeatedKid(1000001), {}),
         "its page tree lists more than 1000000 pages, more than one document may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".pdf");
        testing::writeFile(path, c.pdf);
        Result<std::shared_ptr<Document>> document = Document::open(path);
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().code, Errc::Damaged);
        EXPECT_EQ(document.error().message, "Cannot open " + path.string() + ": " + c.cause);
    }
    testing::writeFile(dir / "deep.pdf", chainOf(100));
    std::shared_ptr<Document> deep = test::openOrFail(dir / "deep.pdf");
    ASSERT_TRUE(deep);
    EXPECT_EQ(test::pageText(*deep, 0), "xroute: deep@example.org ");
}

}  // namespace
}  // namespace tessaro::pdf
