/*
 * Checks how the words of a PDF page become text again: the space that follows each word, the
 * page's joined words, and a layout line by line. Coordinates grow downwards, so a word on the
 * next line has a larger top. Two tables feed the parameterised tests, one situation and its
 * expected string per row. The other tests make PageWords from all boxes at once and through its
 * builder, and the two ways must agree.
 */
#include <gtest/gtest.h>

#include "pdf/Words.h"

namespace tessaro::pdf {
namespace {

// A word on a horizontal line of 11-point text whose top is at `top`.
WordBox at(std::string text, double left, double right, double top, bool spaceAfter = false) {
    // WordBox takes top before right, unlike the parameters here, and then bottom, direction and
    // reported space; direction 0 is upright text.
    return WordBox{std::move(text), left, top, right, top + 11, 0, spaceAfter};
}

struct SpaceCase {
    const char* name;
    WordBox word;
    // When set, the test passes a null pointer for the following word, and `next` is left empty
    // and unused.
    bool last;
    WordBox next;
    const char* expected;
};

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
    // The index names the case because the readable names hold spaces and commas, which GoogleTest
    // does not accept; the readable name is printed on failure.
    return "case" + std::to_string(param.index);
}

class TrailingSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(TrailingSpace, FollowsTheWordRules) {
    const SpaceCase& c = GetParam();
    EXPECT_EQ(trailingSpace(c.word, c.last ? nullptr : &c.next), c.expected) << c.name;
}

// Touching pieces get no space: "anna" ends at 72 where "@" starts, and a start at 74.5 after an
// end at 75 still counts as touching. A gap from 80 to 300 gives a space though none was reported.
// A hyphen cancels a reported space only when the next word is on the next line. In direction 1 a
// line runs down the page, so a bottom meets a top at 72; in direction 2 it runs leftwards, so "@"
// ends at 200 where "anna" starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrailingSpace,
    ::testing::Values(
        SpaceCase{"reported space", at("xroute:", 50, 85, 100, true), false,
                  at("anna@example.org", 88, 170, 100), " "},
        SpaceCase{"piece joined without a gap", at("anna", 50, 72, 100), false,
                  at("@", 72, 82, 100), ""},
        SpaceCase{"kerned piece overlapping a little", at("exam", 50, 75, 100), false,
                  at("ple", 74.5, 90, 100.5), ""},
        SpaceCase{"wide gap on the line without a reported space", at("Name:", 50, 80, 100), false,
                  at("Amount", 300, 340, 100), " "},
        SpaceCase{"next word on the next line", at("xroute:", 400, 440, 100), false,
                  at("anna@example.org", 50, 130, 114), " "},
        SpaceCase{"hyphen at the end of a line", at("anna-", 400, 430, 100), false,
                  at("maria@example.org", 50, 140, 114), ""},
        SpaceCase{"hyphen at the line end wins over a reported space",
                  at("anna-", 400, 430, 100, true), false, at("maria@example.org", 50, 140, 114),
                  ""},
        SpaceCase{"hyphen inside a line keeps its reported space", at("-", 100, 104, 100, true),
                  false, at("b", 108, 114, 100), " "},
        SpaceCase{"hyphen joined to the next piece on the line", at("anna-", 50, 78, 100), false,
                  at("maria", 78, 100, 100), ""},
        SpaceCase{"last word of the page", at("Anna,", 50, 80, 100), true, {}, " "},
        SpaceCase{
            "last word of the page ending in a hyphen", at("anna-", 50, 80, 100), true, {}, " "},
        SpaceCase{"next column starts higher up", at("end", 50, 70, 700), false,
                  at("start", 320, 350, 100), " "},
        SpaceCase{"next word at the same height but further left", at("right", 300, 330, 100),
                  false, at("left", 50, 70, 100), " "},
        SpaceCase{"rotated line continuing", WordBox{"anna", 100, 50, 111, 72, 1, false}, false,
                  WordBox{"@", 100, 72, 111, 82, 1, false}, ""},
        SpaceCase{"rotated line, next word on the next line",
                  WordBox{"xroute:", 100, 50, 111, 90, 1, false}, false,
                  WordBox{"anna", 86, 50, 97, 72, 1, false}, " "},
        SpaceCase{"upside-down line continuing", WordBox{"anna", 200, 100, 222, 111, 2, false},
                  false, WordBox{"@", 190, 100, 200, 111, 2, false}, ""},
        SpaceCase{"direction changes", at("anna", 50, 72, 100), false,
                  WordBox{"@", 72, 100, 83, 110, 1, false}, " "},
        SpaceCase{"boxes without height", WordBox{"a", 50, 100, 60, 100, 0, false}, false,
                  WordBox{"b", 60, 100, 70, 100, 0, false}, " "}),
    caseName<SpaceCase>);

TEST(PageWords, KeepsEachWordWithItsSpaceAndGivesNothingPastTheEnd) {
    PageWords words = PageWords::fromBoxes(
        {at("Dear", 50, 75, 100, true), at("Anna,", 78, 105, 100), at("xroute:", 50, 90, 114, true),
         at("anna", 93, 115, 114), at("@", 115, 125, 114), at("example.org", 125, 180, 114)});
    ASSERT_EQ(words.size(), 6u);
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        joined += words.word(i);
    }
    // "Anna," and "example.org" report no space but get one, the first because the next word is a
    // line lower, the second because it is the last. The address pieces meet at 115 and 125, so
    // they join.
    EXPECT_EQ(joined, "Dear Anna, xroute: anna@example.org ");
    EXPECT_EQ(words.word(6), "");
    EXPECT_EQ(words.word(1000000), "");
    EXPECT_EQ(PageWords::fromBoxes({}).size(), 0u);
    EXPECT_EQ(PageWords().word(0), "");
}

// The builder holds two boxes in turn and settles each one's space when the
// next comes; with less reserved than the text takes (non-ASCII), it still
// makes exactly what fromBoxes makes.
TEST(PageWords, BuiltOneBoxAtATimeEqualsMadeFromAllBoxes) {
    // With no box, finish has nothing to settle; with one, no next box ever comes, so finish must
    // supply the last word's space. The third page reserves 7, which "Straße" alone uses up with
    // its 7 bytes of UTF-8.
    const std::vector<std::vector<WordBox>> pages = {
        {},
        {at("alone", 50, 80, 100)},
        {at("Straße", 50, 85, 100, true), at("anna-", 400, 430, 100),
         at("maria@example.org", 50, 140, 114), at("a", 142, 146, 114),
         at("\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80", 300, 340, 114),
         at("-", 100, 104, 128, true), WordBox{"@", 72, 100, 83, 110, 1, false}},
    };
    for (const std::vector<WordBox>& boxes : pages) {
        PageWords::Builder builder(boxes.size(), boxes.size());
        for (const WordBox& box : boxes) {
            builder.next() = box;
            builder.add();
        }
        EXPECT_EQ(builder.finish(), PageWords::fromBoxes(boxes)) << boxes.size() << " boxes";
    }
}

struct LayoutCase {
    const char* name;
    std::vector<WordBox> boxes;  // in the extractor's reading order
    const char* expected;
};

class LayoutText : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutText, LaysTheWordsOutLineByLine) {
    EXPECT_EQ(layoutText(GetParam().boxes), GetParam().expected) << GetParam().name;
}

// Each line ends in a newline, the last one too. In the two-column case "2001" comes fourth but
// shares top 100 with "No:", so it joins the first line. The taller "10.00" starts at 97, above
// "Total" at 100, yet the two overlap in height and read left to right. Where trailingSpace joins
// across a hyphen at a line end, the layout keeps the break after "maria-".
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutText,
    ::testing::Values(
        LayoutCase{"no words", {}, ""},
        LayoutCase{
            "lines in reading order",
            {at("Invoice", 50, 90, 100, true), at("No:", 93, 110, 100, true),
             at("2001", 113, 135, 100), at("Total", 50, 80, 114, true), at("10.00", 83, 110, 114)},
            "Invoice No: 2001\nTotal 10.00\n"},
        // The extractor reads a column to its end before the next one; a row
        // of a table still reads as one line, left to right.
        LayoutCase{
            "two columns read one after the other",
            {at("Invoice", 50, 90, 100, true), at("No:", 93, 110, 100), at("Date:", 50, 80, 114),
             at("2001", 400, 430, 100), at("2027-01-15", 400, 460, 114)},
            "Invoice No: 2001\nDate: 2027-01-15\n"},
        LayoutCase{"a taller word that starts higher keeps its line",
                   {at("Total", 50, 80, 100, true), WordBox{"10.00", 83, 97, 120, 112, 0, false},
                    at("next", 50, 70, 116)},
                   "Total 10.00\nnext\n"},
        LayoutCase{
            "pieces without a gap join, a hyphen at a line end stays",
            {at("xroute:", 50, 90, 100, true), at("maria-", 93, 125, 100), at("lopez", 50, 75, 114),
             at("@", 75, 85, 114), at("example.net", 85, 140, 114)},
            "xroute: maria-\nlopez@example.net\n"},
        LayoutCase{"rotated text follows the upright lines",
                   {WordBox{"side", 20, 300, 31, 330, 3, false}, at("upright", 50, 90, 100)},
                   "upright\nside\n"}),
    caseName<LayoutCase>);

}  // namespace
}  // namespace tessaro::pdf
