#include <gtest/gtest.h>

#include <cstdlib>

#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "support/TempDir.h"

namespace tessaro {
namespace {

TEST(Text, TrimRemovesSpacesOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"}, {"", ""}, {"   ", ""}, {"\ta\t", "\ta\t"}, {" x\r", "x\r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpaces(c.in), c.out) << c.in;
    }
}

TEST(Text, CaseAndControlHelpers) {
    EXPECT_EQ(toLowerAscii("XRoute:"), "xroute:");
    EXPECT_TRUE(equalsIgnoreCase("Header.PDF", "header.pdf"));
    EXPECT_FALSE(equalsIgnoreCase("header.pdf", "header.pd"));
    EXPECT_TRUE(hasControlChar("a\rb"));
    EXPECT_TRUE(hasControlChar(std::string("a\0b", 3)));
    EXPECT_FALSE(hasControlChar("anna@example.org"));
    EXPECT_EQ(crToNewline("a\rb\r\nc"), "a\nb\nc");
}

TEST(WorkingFolder, OptionThenEnvironmentThenHome) {
    ::setenv("TESSARO_HOME", "/srv/t", 1);
    EXPECT_EQ(resolveWorkingFolder(std::filesystem::path("/opt/x")), "/opt/x");
    EXPECT_EQ(resolveWorkingFolder(std::nullopt), "/srv/t");
    ::unsetenv("TESSARO_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(resolveWorkingFolder(std::nullopt), "/home/u/tessaro");
}

TEST(WorkingFolder, FindEntryMatchesCaseInsensitivelyWhenUnique) {
    testing::TempDir dir;
    testing::writeFile(dir / "HEADER.PDF", "x");
    EXPECT_EQ(findEntry(dir.path(), "header.pdf"), dir / "HEADER.PDF");
    testing::writeFile(dir / "header.pdf", "y");
    EXPECT_EQ(findEntry(dir.path(), "header.pdf"), dir / "header.pdf");
    testing::writeFile(dir / "Tso.ini", "a");
    testing::writeFile(dir / "TSO.INI", "b");
    EXPECT_EQ(findEntry(dir.path(), "tso.ini"), dir / "tso.ini");  // ambiguous: exact name
    EXPECT_EQ(findEntry(dir / "missing", "x"), dir / "missing" / "x");
}

TEST(WorkingFolder, FolderIndexFindsAsFindEntryDoesAndLearnsNewFiles) {
    testing::TempDir dir;
    testing::writeFile(dir / "ANNA@X.PDF", "a");
    testing::writeFile(dir / "b@x.pdf", "b");
    testing::writeFile(dir / "Dup.pdf", "1");
    testing::writeFile(dir / "DUP.pdf", "2");
    FolderIndex index(dir.path());
    for (const char* name : {"anna@x.pdf", "b@x.pdf", "B@X.pdf", "dup.pdf", "Dup.pdf", "new.pdf"}) {
        EXPECT_EQ(index.find(name), findEntry(dir.path(), name)) << name;
    }
    testing::writeFile(dir / "New.PDF", "n");
    index.add(dir / "New.PDF");
    EXPECT_EQ(index.find("new.pdf"), dir / "New.PDF");
}

}  // namespace
}  // namespace tessaro
