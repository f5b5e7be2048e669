/*
 * Checks that the PDF generator of the test support starts a file with the version asked for and
 * writes a /Link into it.
 */
#include <gtest/gtest.h>

#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::testing {
namespace {

TEST(PdfGen, WritesAPdfWithTheRequestedVersion) {
    TempDir dir;
    writePdf(dir / "a.pdf", {PageSpec{{"xroute: anna@example.org", "Dear Anna"}}, PageSpec{}},
             PdfOptions{"1.6", true, false});
    std::string bytes = readFile(dir / "a.pdf");
    EXPECT_EQ(bytes.rfind("%PDF-1.6", 0), 0u);
    EXPECT_NE(bytes.find("/Link"), std::string::npos);
}

}  // namespace
}  // namespace tessaro::testing
