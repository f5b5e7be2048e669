/*
 * Checks the text helpers that decide what may reach a terminal or a message, and the lookup of
 * the working folder and its files. The text tests run tables of input and expected output, with
 * UTF-8 written as bytes. The folder tests change environment variables or write files to a
 * temporary folder, then compare findEntry with a FolderIndex, which must give the same answers.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "support/TempDir.h"

namespace tessaro {
namespace {

// Only the space character is trimmed: tabs and carriage returns stay, and they also protect a
// space behind them from the trim.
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
    // The length is given because a plain literal would end at the zero byte and the control
    // character would be lost.
    EXPECT_TRUE(hasControlChar(std::string("a\0b", 3)));
    EXPECT_FALSE(hasControlChar("anna@example.org"));
    EXPECT_TRUE(
        hasControlChar("a\xc2\x9b"
                       "b"));  // U+009B, the C1 form of ESC [
    EXPECT_TRUE(hasControlChar("a\xc2\x80"));
    EXPECT_FALSE(hasControlChar("\xc2\xa0\xc3\xbc"));  // U+00A0 and U+00FC are not controls
    EXPECT_FALSE(hasControlChar("caf\xe9 \x9b"));      // lone bytes of Windows-1252 text
    // A carriage return with its line feed counts as one line break, not two.
    EXPECT_EQ(crToNewline("a\rb\r\nc"), "a\nb\nc");
}

// The replacement is made per character, not per byte: the two bytes of U+009B give a single
// question mark. The flag spares the line feed and the tab, while ESC is replaced either way.
TEST(Text, TerminalSafeReplacesC0AndC1ControlsButKeepsOtherCharacters) {
    struct Case {
        std::string in;
        bool keepLineBreaks;
        std::string out;
    } cases[] = {
        {"a\nb\tc\x1b", false, "a?b?c?"},
        {"a\nb\tc\x1b", true, "a\nb\tc?"},
        {"csi\xc2\x9b"
         "1m nel\xc2\x85 del\x7f",
         false, "csi?1m nel? del?"},
        {"J\xc3\xbcrgen \xe2\x82\xac \xc2\xa0", false, "J\xc3\xbcrgen \xe2\x82\xac \xc2\xa0"},
        // A lone byte that is not UTF-8 stays (a Windows-1252 text is not a terminal command).
        {"caf\xe9 \x9b", false, "caf\xe9 \x9b"},
        // Bidi controls are shown escaped, in place of the characters, never beside them.
        {"anna\xe2\x80\xae"
         "fdp.exe",
         false, "anna<U+202E>fdp.exe"},
        {"a\xe2\x81\xa7"
         "b\xe2\x80\x8b",
         true, "a<U+2067>b<U+200B>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminalSafe(c.in, c.keepLineBreaks), c.out) << c.in;
    }
}

// The two functions differ on purpose for plain controls: the last case has no format character,
// yet visibleForm escapes its line break and U+0085 as well.
TEST(Text, FormatCharactersAreFoundAndShownEscaped) {
    struct Case {
        std::string in;
        bool format;
        std::string shown;
    } cases[] = {
        {"anna@example.org", false, "anna@example.org"},
        {"gro\xc3\x9f@b\xc3\xbcro.de", false, "gro\xc3\x9f@b\xc3\xbcro.de"},
        {"\xe2\x80\xaeorg.evil@anna", true, "<U+202E>org.evil@anna"},  // RIGHT-TO-LEFT OVERRIDE
        {"\xef\xbb\xbf"
         "anna@example.org",
         true, "<U+FEFF>anna@example.org"},                      // BOM
        {"an\xe2\x80\x8bna@x.org", true, "an<U+200B>na@x.org"},  // ZERO WIDTH SPACE
        {"a\xe2\x81\xa6"
         "b",
         true, "a<U+2066>b"},  // LEFT-TO-RIGHT ISOLATE
        {"a\xc2\xad"
         "b",
         true, "a<U+00AD>b"},                           // SOFT HYPHEN
        {"tag\xf3\xa0\x80\x81", true, "tag<U+E0001>"},  // LANGUAGE TAG
        {"a\r\nb\xc2\x85", false, "a<U+000D><U+000A>b<U+0085>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasFormatChar(c.in), c.format) << c.in;
        EXPECT_EQ(visibleForm(c.in), c.shown) << c.in;
    }
}

// TESSARO_HOME is taken as it stands, while HOME gets "tessaro" appended.
TEST(WorkingFolder, OptionThenEnvironmentThenHome) {
    ::setenv("TESSARO_HOME", "/srv/t", 1);
    EXPECT_EQ(resolveWorkingFolder(std::filesystem::path("/opt/x")), "/opt/x");
    EXPECT_EQ(resolveWorkingFolder(std::nullopt), "/srv/t");
    ::unsetenv("TESSARO_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(resolveWorkingFolder(std::nullopt), "/home/u/tessaro");
}

// Needs a file system that tells letter case apart, since names differing only in case are stored
// side by side. An exact name wins over other spellings. With two candidates and no exact one, or
// with no such folder, the result is the path under the name asked for, which need not exist.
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
    // The names cover a single match in other letters, an exact match, an ambiguous one (dup.pdf
    // against Dup.pdf and DUP.pdf) and a file that is not there yet.
    for (const char* name : {"anna@x.pdf", "b@x.pdf", "B@X.pdf", "dup.pdf", "Dup.pdf", "new.pdf"}) {
        EXPECT_EQ(index.find(name), findEntry(dir.path(), name)) << name;
    }
    testing::writeFile(dir / "New.PDF", "n");
    // The file was written after the index was built, so the index is told of it.
    index.add(dir / "New.PDF");
    EXPECT_EQ(index.find("new.pdf"), dir / "New.PDF");
}

}  // namespace
}  // namespace tessaro
