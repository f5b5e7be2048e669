/*
 * Checks how routing tags are told from ordinary words, how the value after a tag is cut out, and
 * how a scan of pages turns tags into captions, an address table, a page index and a list of near
 * misses. The hand-written tests read literal pages through a ListWordSource and compare against
 * spelled-out results. The later tests use seeded random pages and compare two ways of reading
 * them, so neither side needs expected values. A scan comes first in those: its page index
 * supplies the tag positions that value extraction and grouping then read from.
 */
#include <gtest/gtest.h>

#include <random>

#include "burst/Scan.h"
#include "common/Text.h"
#include "pdf/Words.h"

namespace tessaro::burst {
namespace {

using Words = std::vector<std::string>;

// The words after a tag at index 0 of a one-page document.
ListWordSource tagFollowedBy(Words after) {
    // The tag takes index 0, so callers read the value with page 0 and tag 0, and the given words
    // start at index 1.
    Words page{"xroute: "};
    page.insert(page.end(), after.begin(), after.end());
    return ListWordSource({page});
}

// Spaces around the tag are tolerated, but a tab or a carriage return is not, and the colon must
// be there with nothing but spaces after it.
TEST(RoutingTag, IsTheWordXrouteInAnyCaseWithSpacesOnly) {
    EXPECT_TRUE(isRoutingTag("xroute: "));
    EXPECT_TRUE(isRoutingTag("XROUTE:"));
    EXPECT_TRUE(isRoutingTag("   xRoute:   "));
    EXPECT_FALSE(isRoutingTag("xroute:anna@example.org "));
    EXPECT_FALSE(isRoutingTag("xroute "));
    EXPECT_FALSE(isRoutingTag("\txroute: "));
    EXPECT_FALSE(isRoutingTag("xroute:\r"));
}

struct ExtractCase {
    const char* name;
    Words after;
    std::string run;                  // ExtractTagAddress, eight words
    std::string printRun;             // ExtractTagAddress, three words
    // nullopt stands for a print value, which the list leaves out. A tag with nothing after it
    // gives an empty string instead, so the two outcomes stay distinct.
    std::optional<std::string> list;  // addressListEntry
};

TEST(ExtractTagAddress, CutsTheValueAsTheRunAndTheListBuilderDo) {
    const std::string c20(20, 'c');
    const std::vector<ExtractCase> cases = {
        {"address keeps its case",
         {"Anna.Smith@Example.ORG ", "Dear ", "Anna "},
         "Anna.Smith@Example.ORG",
         "Anna.Smith@Example.ORG",
         "Anna.Smith@Example.ORG"},
        {"print in capitals", {"PRINT ", "this "}, "print", "print", std::nullopt},
        {"printer gives print", {"Printer ", "copy "}, "print", "print", std::nullopt},
        {"value without at", {"+44-20-7946 ", "fax "}, "+44-20-7946", "+44-20-7946", "+44-20-7946"},
        {"pieces without spaces",
         {"anna", "@", "example", ".", "org ", "Dear "},
         "anna@example.org",
         "anna@example.org",
         "anna@example.org"},
        {"carriage return ends the value",
         {"bob@example.org\rnext "},
         "bob@example.org",
         "bob@example.org",
         "bob@example.org"},
        {"tag is the last word", {}, "", "", ""},
        {"three words only in a print run", {"a", "b", "c", "d "}, "abcd", "abc", "abcd"},
        // The completion appends the words from the fourth on again, as the
        // sequential reading does.
        {"completion re-reads words",
         {"x", "y", "z", "w", "v", "u", "t", "@", "mail", ".", "org "},
         "xyzwvut@wvut@mail.org",
         "xyz",
         "xyzwvut@wvut@mail.org"},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.name);
        ListWordSource words = tagFollowedBy(c.after);
        EXPECT_EQ(ExtractTagAddress(words, 0, 0), c.run);
        // With the limit of three words, "a", "b", "c", "d " yields "abc", where the default
        // reading goes on to "abcd".
        EXPECT_EQ(ExtractTagAddress(words, 0, 0, kPrintRunValueWords), c.printRun);
        EXPECT_EQ(addressListEntry(words, 0, 0), c.list);
    }
}

TEST(ExtractTagAddress, AppendsAtMostThirteenWordsAndTheListBuilderTwelve) {
    Words after{"a@b"};
    // The words carry no space, dot or carriage return, and there are more of them than can be
    // taken, so the caps alone end the value. Since the added words are identical, the re-reading
    // from the fourth word does not show and the length tells the count.
    for (int i = 0; i < 40; ++i) {
        after.push_back("c");
    }
    ListWordSource words = tagFollowedBy(after);
    // Seven words after "a@b" fill the eight, then 13 (run) or 12 (list) more.
    EXPECT_EQ(ExtractTagAddress(words, 0, 0), "a@b" + std::string(20, 'c'));
    // The value is "a@b" with 7 + 12 = 19 added words, one fewer than the run takes.
    EXPECT_EQ(addressListEntry(words, 0, 0), "a@b" + std::string(19, 'c'));
}

TEST(ExtractTagAddress, ListBuilderCutsAtCarriageReturnBeforeCompleting) {
    // The run completes "anna@example" with the later pieces and then cuts at
    // the CR; the list builder cuts first and then completes.
    ListWordSource words = tagFollowedBy({"anna@ex\r", "x", "y", "z", "w", "v", "u", "t", ".org "});
    EXPECT_EQ(ExtractTagAddress(words, 0, 0), "anna@ex");
    // The first eight words cut at the carriage return leave "anna@ex". The completion then starts
    // at the fourth word, "z", and adds "zwvut.org" without "x" and "y".
    EXPECT_EQ(addressListEntry(words, 0, 0), "anna@exzwvut.org");
}

// Captions arrive one per callback, and the vector keeps their order so that a test can compare
// the whole sequence. The scan result is copied out when the caller passes a place for it; a null
// pointer drops it.
std::vector<std::string> captionsOf(WordSource& words, ScanResult* out = nullptr) {
    std::vector<std::string> captions;
    ScanResult result = scanPages(words, [&](const std::string& c) { captions.push_back(c); });
    if (out != nullptr) {
        *out = result;
    }
    return captions;
}

TEST(ScanPages, FillsTheAddressTableAndThePageIndexInPageOrder) {
    ListWordSource words({
        {},                                             // image only
        {"xroute: ", "anna@example.org ", "Invoice "},  // tag first
        {},                                             // no words, before any text
        {"Dear ", "xroute: ", "Bob@example.org ", "xroute: ", "x@y.z "},  // two tags: first counts
        {"Terms ", "and ", "conditions "},                                // untagged, after text
        {"xroute: ", "anna@example.org "},
        {},  // no words, after text
        {"XROUTE: ", "print ", "me "},
    });
    ScanResult result;
    std::vector<std::string> captions = captionsOf(words, &result);
    // The pages hold five tags, but the second one on page 3 is not counted, so the total is the
    // number of tagged pages.
    EXPECT_EQ(result.tagCount, 4);
    // Values stand in order of first appearance and once each: anna's second page adds no row, and
    // "print " is listed as "print".
    EXPECT_EQ(result.addressTable,
              (std::vector<std::string>{"anna@example.org", "Bob@example.org", "print"}));
    // Tagged pages are indexed wherever they stand; an untagged one needs an ordinary word read
    // before it. Page 1 opens with its tag, so the empty page 2 still has no entry, while "Dear "
    // on page 3 lets pages 4 and 6 in. Their tagIndex of 1 points at no tag, so a reader must
    // check tagged first.
    const PageIndex expected = {{1, {0, true}}, {3, {1, true}},  {4, {1, false}},
                                {5, {0, true}}, {6, {1, false}}, {7, {0, true}}};
    ASSERT_EQ(result.pageIndex.size(), expected.size());
    for (const auto& [page, entry] : expected) {
        SCOPED_TRACE(page);
        ASSERT_EQ(result.pageIndex.count(page), 1u);
        EXPECT_EQ(result.pageIndex.at(page).tagIndex, entry.tagIndex);
        EXPECT_EQ(result.pageIndex.at(page).tagged, entry.tagged);
    }
    // Captions count pages from one and the index counts from zero, so the tag at index 1 is
    // announced in page 2. A search caption precedes each find and one more precedes the total.
    EXPECT_EQ(captions,
              (std::vector<std::string>{"Search ... ", "# 1 found in page 2", "Search ... ",
                                        "# 2 found in page 4", "Search ... ", "# 3 found in page 6",
                                        "Search ... ", "# 4 found in page 8", "Search ... ",
                                        "Total found: 4"}));
}

TEST(ScanPages, ADocumentWithoutTagsIsNotFoundAndIndexesPagesFromTheFirstTextWord) {
    ListWordSource words({{}, {"xroute:anna@example.org "}, {"Hello "}});
    ScanResult result;
    std::vector<std::string> captions = captionsOf(words, &result);
    EXPECT_EQ(result.tagCount, 0);
    EXPECT_TRUE(result.addressTable.empty());
    // The glued word on page 1 is no tag but counts as ordinary text, so it opens the index: pages
    // 1 and 2 are in, the empty page 0 is not.
    EXPECT_EQ(result.pageIndex.size(), 2u);
    EXPECT_EQ(result.pageIndex.count(0), 0u);
    EXPECT_EQ(captions, (std::vector<std::string>{"Search ... ", "Not found in the document"}));
}

// A glued tag is a word that contains "xroute:" in any letter case and is not itself a tag.
// "xroute:\r" belongs here because the carriage return keeps it from being one.
TEST(RoutingTag, AGluedTagHoldsXrouteColonWithoutBeingATag) {
    for (const char* word : {"(xroute: ", "xroute:pierre@example.travel ", "XRoute:x",
                             "(xroute:pierre@example.travel). ", "note:xroute: ", "xroute:\r"}) {
        EXPECT_TRUE(isGluedTag(word)) << word;
    }
    // A real tag is not glued, whatever spaces surround it, and without the full "xroute:" the
    // word is ordinary; a semicolon does not replace the colon.
    for (const char* word :
         {"xroute: ", "  XROUTE:  ", "xroute ", "route: ", "xroute;x ", ": ", "routing: ", ""}) {
        EXPECT_FALSE(isGluedTag(word)) << word;
    }
}

TEST(ScanPages, ListsTheUntaggedPagesAndTheNearMissesInPageOrder) {
    ListWordSource words({
        {"xroute: ", "anna@example.org "},          // a good tag
        {},                                         // no words
        {"(xroute: ", "pierre@example.travel). "},  // glued: no tag
        {"Dear ", "xroute:pierre@example.travel ", "xroute: ", "bob@example.org) "},
        {"Invoice ", "xroute: "},                          // nothing after it
        {"xroute: ", "carol@example.com. ", "(xroute: "},  // glued after the tag
        {"xroute: ", "dan@example.com, "},
        {"xroute: ", "eve@example.com; "},
        {"Terms "},
    });
    const ScanResult scan = scanPages(words, [](const std::string&) {});
    // Page 2 has just a glued tag and so counts as untagged, beside the empty page 1 and the plain
    // page 8. Page 3 also has a glued tag but a real one follows it.
    EXPECT_EQ(scan.untaggedPages, (std::vector<int>{1, 2, 8}));
    using K = NearMissKind;
    // One page can give two entries, as page 3 does: first the glued word before its tag, then the
    // value's closing bracket. On page 5 the glued word stands after the tag and is not reported,
    // so just the full stop of the value is.
    EXPECT_EQ(scan.nearMisses,
              (std::vector<NearMiss>{{2, K::GluedTag, ""},
                                     {3, K::GluedTag, ""},
                                     {3, K::TrailingPunctuation, "bob@example.org)"},
                                     {4, K::NothingAfterTag, ""},
                                     {5, K::TrailingPunctuation, "carol@example.com."},
                                     {6, K::TrailingPunctuation, "dan@example.com,"},
                                     {7, K::TrailingPunctuation, "eve@example.com;"}}));
    // The tag rule stays: the glued words are not tags.
    EXPECT_EQ(scan.pageValues.count(2), 0u);
    // A near miss is a report, not a correction: the value keeps its bracket and would be matched
    // with it.
    EXPECT_EQ(scan.pageValues.at(3), "bob@example.org)");
}

TEST(FollowOnPages, AnUntaggedPageJoinsTheNearestTaggedPageBeforeIt) {
    // Pages 0 and 1 come before any tag; 2 and 5 are anna's, 3 bob's.
    ValueGroups groups{{"anna@example.org", {2, 5}}, {"bob@example.org", {3}}};
    // The second argument is the page count. Page 4 joins bob's page 3, pages 6 and 7 join anna's
    // page 5, and pages 0 and 1 have no tagged page before them and join no group.
    addFollowOnPages(groups, 8);
    EXPECT_EQ(groups.at("anna@example.org"), (std::vector<int>{2, 5, 6, 7}));
    EXPECT_EQ(groups.at("bob@example.org"), (std::vector<int>{3, 4}));

    ScanResult scan;
    scan.untaggedPages = {0, 1, 4, 6, 7};
    scan.pageValues = {{2, "anna@example.org"}, {3, "bob@example.org"}, {5, "anna@example.org"}};
    // Without follow-on pages each untagged page goes to nobody. With them, just the pages before
    // the first tagged page, number 2 here, are left over.
    EXPECT_EQ(pagesToNobody(scan, false), (std::vector<int>{0, 1, 4, 6, 7}));
    EXPECT_EQ(pagesToNobody(scan, true), (std::vector<int>{0, 1}));
}

TEST(BuildAddressList, ListsEachAddressOnceWithoutPrintPages) {
    ListWordSource words({
        {"xroute: ", "anna@example.org "},
        {"xroute: ", "PrintOut "},
        {"xroute: ", "bob@example.org "},
        {"xroute: ", "anna@example.org "},
        {"No ", "tag "},
        {"xroute: ", "Anna@example.org "},
    });
    EXPECT_EQ(
        buildAddressList(words),
        (std::vector<std::string>{"anna@example.org", "bob@example.org", "Anna@example.org"}));
}

// The sequential reading of the per-address pass: every page of the index
// read again for every value, untagged pages passed over.
std::vector<int> pagesOfValueSequentially(WordSource& words, const PageIndex& index,
                                          const std::string& value, int firstWords) {
    std::vector<int> pages;
    for (int i = 0; i < words.numPages(); ++i) {
        // A page may lack an entry altogether or have an untagged one. Both are passed over before
        // tagIndex is used, since that number marks a tag on tagged pages alone.
        auto entry = index.find(i);
        if (entry == index.end() || !entry->second.tagged) {
            continue;
        }
        // The extracted text is trimmed but value is compared as given, so a caller must pass it
        // without outer spaces.
        if (trimSpaces(ExtractTagAddress(words, i, entry->second.tagIndex, firstWords)) == value) {
            pages.push_back(i);
        }
    }
    return pages;
}

// Pages of random pieces of addresses, tags and print values, up to
// `maxWords` words each.
std::vector<Words> randomPages(unsigned seed, int count, int maxWords) {
    // The standard fixes the number sequence of mt19937, and the remainder operator is used in
    // place of a library distribution, whose results may differ between libraries. A given seed
    // therefore gives the same pages everywhere and a failure can be repeated.
    std::mt19937 random(seed);
    const Words pieces = {"anna",    "@",        "example", ".",  "org ",      "bob@example.org ",
                          "print ",  "Pr",       "int",     "x ", "xroute: ",  "XRoute: ",
                          "\r",      "c.d@e.f ", "",        " ",  "(xroute: ", "xroute:c@d.e ",
                          "e@f.g). "};
    std::vector<Words> pages;
    for (int p = 0; p < count; ++p) {
        Words page;
        // For maxWords 6 a page gets 0 to 5 words, so empty pages occur too. The limit must be
        // above zero, as it is the divisor.
        const auto words = random() % static_cast<unsigned>(maxWords);
        for (unsigned w = 0; w < words; ++w) {
            page.push_back(pieces[random() % pieces.size()]);
        }
        pages.push_back(page);
    }
    return pages;
}

// Digests are added in page order, so a page number means the same page here and in a
// ListWordSource of the same pages.
DigestWordSource digestsOf(const std::vector<Words>& pages) {
    std::vector<PageDigest> digests;
    for (const Words& page : pages) {
        digests.push_back(digestPage(pdf::PageWords::fromWords(page)));
    }
    return DigestWordSource(std::move(digests));
}

// What a run keeps of each page reads as all its words do: the same
// captions, values, page index, address list and print-run values, whatever
// comes before, after or between the tags (the long pages put the tag's
// sixteenth word past the page's end and well before it).
TEST(PageDigests, ReadAsAllTheWordsOfThePagesDo) {
    for (int maxWords : {6, 24, 60}) {
        SCOPED_TRACE(maxWords);
        const std::vector<Words> pages =
            randomPages(7 + static_cast<unsigned>(maxWords), 400, maxWords);
        ListWordSource all(pages);
        DigestWordSource digests = digestsOf(pages);
        ScanResult expected;
        ScanResult actual;
        // Both scans run inside this comparison and fill actual and expected as they go, so the
        // checks below depend on it.
        EXPECT_EQ(captionsOf(digests, &actual), captionsOf(all, &expected));
        // Equal results would prove little on pages without tags. This guard, and the one on near
        // misses, stops the test if the random pages give too few.
        ASSERT_GT(expected.tagCount, 20);
        EXPECT_EQ(actual.addressTable, expected.addressTable);
        EXPECT_EQ(actual.pageValues, expected.pageValues);
        EXPECT_EQ(actual.untaggedPages, expected.untaggedPages);
        ASSERT_GT(expected.nearMisses.size(), 20u);
        EXPECT_EQ(actual.nearMisses, expected.nearMisses);
        // Equal sizes together with finding each expected page in actual mean that both indexes
        // hold the same pages. The count check also comes before at(), which throws on a missing
        // key.
        ASSERT_EQ(actual.pageIndex.size(), expected.pageIndex.size());
        for (const auto& [page, entry] : expected.pageIndex) {
            ASSERT_EQ(actual.pageIndex.count(page), 1u) << page;
            EXPECT_EQ(actual.pageIndex.at(page).tagIndex, entry.tagIndex) << page;
            EXPECT_EQ(actual.pageIndex.at(page).tagged, entry.tagged) << page;
        }
        EXPECT_EQ(buildAddressList(digests), buildAddressList(all));
        // Values are compared at tagged entries, under the three-word limit and in the list
        // builder's reading. These reach a different number of words past the tag than the scan
        // does, so a digest that kept too few would show here.
        for (const auto& [page, entry] : expected.pageIndex) {
            if (entry.tagged) {
                EXPECT_EQ(ExtractTagAddress(digests, page, entry.tagIndex, kPrintRunValueWords),
                          ExtractTagAddress(all, page, entry.tagIndex, kPrintRunValueWords))
                    << page;
                EXPECT_EQ(addressListEntry(digests, page, entry.tagIndex),
                          addressListEntry(all, page, entry.tagIndex))
                    << page;
            }
        }
    }
}

TEST(GroupPagesByValue, GivesThePagesOfTheSequentialReadingForEveryValue) {
    ListWordSource words(randomPages(20261218, 300, 24));
    ScanResult scan = scanPages(words, [](const std::string&) {});
    ASSERT_GT(scan.tagCount, 50);
    // Both limits are tried, since a shorter reading can cut a value differently and so move its
    // page to another group.
    for (int firstWords : {kRunValueWords, kPrintRunValueWords}) {
        ValueGroups groups = groupPagesByValue(scan.pageIndex, [&](int page, int tag) {
            return ExtractTagAddress(words, page, tag, firstWords);
        });
        std::vector<std::string> values = scan.addressTable;
        // "print" is tried even if the table lacks it, and the last address occurs on no page,
        // which covers a value without a group.
        values.push_back("print");
        values.push_back("nobody@example.org");
        for (const std::string& value : values) {
            SCOPED_TRACE(value);
            auto found = groups.find(value);
            // A value missing from the groups is taken as an empty page list. That matters in the
            // three-word pass, where a value from the scan's table may no longer be read from its
            // page.
            const std::vector<int> grouped =
                found == groups.end() ? std::vector<int>{} : found->second;
            EXPECT_EQ(grouped, pagesOfValueSequentially(words, scan.pageIndex, value, firstWords));
        }
    }
}

}  // namespace
}  // namespace tessaro::burst
