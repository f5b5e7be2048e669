/*
 * Checks how a value becomes the name of its PDF. fileStemOf trims it and drops a dot, stemProblem
 * tells whether a stem must be refused, and printable renders a stem readably for messages and
 * test traces.
 */
#include <gtest/gtest.h>

#include "burst/FileStem.h"

namespace tessaro::burst {
namespace {

TEST(FileStem, TrimsSpacesAndRemovesTheFirstDotOnly) {
    // The outer spaces go, and so does the dot after "anna"; the dots in "example.co.uk" stay,
    // since only the first one is dropped.
    EXPECT_EQ(fileStemOf("  anna.smith@example.co.uk "), "annasmith@example.co.uk");
    EXPECT_EQ(fileStemOf("bob@example.org"), "bob@exampleorg");
    EXPECT_EQ(fileStemOf("print"), "print");
    EXPECT_EQ(fileStemOf(".."), ".");
}

TEST(FileStem, RefusesStemsThatCannotNameAFileOfTheirOwn) {
    struct Case {
        std::string stem;
        bool refused;
    };
    // The length limit counts bytes with the extension: 251 + 4 for ".pdf" is 255 and passes,
    // while 250 letters plus a two-byte character make 252 and fail.
    const std::vector<Case> cases = {
        {"", true},
        {".", true},
        {"..", true},
        {"../etc/passwd", true},
        {"a/b@example.org", true},
        {"a\\b@example.org", true},
        {"anna\t@example.org", true},
        {std::string("anna\x7f", 5), true},
        {std::string(252, 'a'), true},
        {std::string(250, 'a') + "\xc3\xa9", true},  // 252 bytes
        {std::string(251, 'a'), false},              // 255 bytes with ".pdf"
        {"anna@exampleorg", false},
        {"...", true},
        {".@x", true},                      // what "..@x" becomes: a hidden file
        {"anna\xc2\x9b@exampleorg", true},  // U+009B, a C1 control
        {"anna.@exampleorg", false},
        {"J\xc3\xbcrgen@example.de", false},
        {"anna\xe2\x80\xae@exampleorg", true},  // U+202E, right-to-left override
        {"\xef\xbb\xbf"
         "anna@exampleorg",
         true},                                 // a byte-order mark
        {"an\xe2\x80\x8bna@exampleorg", true},  // U+200B, zero-width space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.stem));
        EXPECT_EQ(stemProblem(c.stem).has_value(), c.refused);
    }
}

TEST(FileStem, ShowsControlCharactersInMessages) {
    EXPECT_EQ(printable("a\tb\x01"), "a\\x09b\\x01");
    EXPECT_EQ(printable("plain"), "plain");
    // The literal is split because a \x escape swallows every hex digit after it, so "\x9bb" would
    // be one escape.
    EXPECT_EQ(printable("a\xc2\x9b"
                        "b\xe2\x80\xae"
                        "c"),
              "a<U+009B>b<U+202E>c");
}

}  // namespace
}  // namespace tessaro::burst
