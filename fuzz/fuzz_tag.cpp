#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "burst/FileStem.h"
#include "burst/Scan.h"
#include "common/Text.h"

namespace {

using tessaro::burst::ListWordSource;

// Input layout: byte 0x01 ends a word, byte 0x02 ends a page; every other
// byte (spaces and carriage returns included) belongs to the current word.
constexpr char kWordEnd = '\x01';
constexpr char kPageEnd = '\x02';

std::vector<std::vector<std::string>> splitPages(std::string_view bytes) {
    std::vector<std::vector<std::string>> pages(1);
    std::string word;
    for (char c : bytes) {
        if (c == kWordEnd) {
            pages.back().push_back(word);
            word.clear();
        } else if (c == kPageEnd) {
            if (!word.empty()) {
                pages.back().push_back(word);
                word.clear();
            }
            pages.emplace_back();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        pages.back().push_back(word);
    }
    return pages;
}

[[noreturn]] void violated() {
    __builtin_trap();
}

void require(bool condition) {
    if (!condition) {
        violated();
    }
}

bool holdsSpaceOrCr(std::string_view value) {
    return value.find(' ') != std::string_view::npos || value.find('\r') != std::string_view::npos;
}

bool startsWithPrintText(std::string_view text) {
    return text.size() >= 5 && tessaro::toLowerAscii(text.substr(0, 5)) == "print";
}

// The index of the page's first word that is a routing tag, or -1, worked out
// here independently of the scan.
int firstTag(const std::vector<std::string>& words) {
    for (size_t j = 0; j < words.size(); ++j) {
        if (tessaro::toLowerAscii(tessaro::trimSpaces(words[j])) == "xroute:") {
            return static_cast<int>(j);
        }
    }
    return -1;
}

std::string joined(const std::vector<std::string>& words, int tag, int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        const size_t at = static_cast<size_t>(tag + i);
        if (at < words.size()) {
            text += words[at];
        }
    }
    return text;
}

// A value is "print" exactly when the text of its first words starts with
// those letters (any case); else it is a prefix of that text followed by the
// completion words (the fourth to the sixteenth after the tag).
void checkValue(const std::vector<std::string>& words, int tag, int firstWords,
                const std::string& value) {
    require(!holdsSpaceOrCr(value));
    const std::string head = joined(words, tag, 1, firstWords);
    if (startsWithPrintText(head)) {
        require(value == "print");
        return;
    }
    require(value != "print");
    const std::string completed = head + joined(words, tag, 4, 16);
    require(completed.compare(0, value.size(), value) == 0);
}

// A stem the output check accepts names a plain file inside the folder.
void checkStem(const std::string& value) {
    const std::string stem = tessaro::burst::fileStemOf(value);
    if (tessaro::burst::stemProblem(stem)) {
        return;
    }
    require(!stem.empty() && stem != "." && stem != "..");
    require(stem.find('/') == std::string::npos && stem.find('\0') == std::string::npos);
    require(!tessaro::hasControlChar(stem));
    require(stem.size() + 4 <= tessaro::burst::kMaxFileNameBytes);
}

}  // namespace

// Splits arbitrary bytes into pages of words, scans them and checks what must
// hold of every routing value, the page index, the address list and the groups.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int firstWords = 1 + data[0] % 10;
    const auto pages =
        splitPages(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    ListWordSource words(pages);

    int statusCalls = 0;
    const tessaro::burst::ScanResult scan =
        tessaro::burst::scanPages(words, [&statusCalls](const std::string&) { ++statusCalls; });
    require(statusCalls >= 2);

    int tagged = 0;
    std::vector<std::string> order;
    std::set<std::string> seen;
    for (size_t p = 0; p < pages.size(); ++p) {
        const int page = static_cast<int>(p);
        const int tag = firstTag(pages[p]);
        auto entry = scan.pageIndex.find(page);
        auto value = scan.pageValues.find(page);
        if (tag < 0) {
            // An untagged page never carries a value.
            require(value == scan.pageValues.end());
            require(entry == scan.pageIndex.end() || !entry->second.tagged);
            continue;
        }
        ++tagged;
        require(entry != scan.pageIndex.end() && entry->second.tagged &&
                entry->second.tagIndex == tag);
        require(value != scan.pageValues.end());
        checkValue(pages[p], tag, tessaro::burst::kRunValueWords, value->second);
        checkStem(value->second);
        if (seen.insert(value->second).second) {
            order.push_back(value->second);
        }
        const std::string other = tessaro::burst::ExtractTagAddress(words, page, tag, firstWords);
        checkValue(pages[p], tag, firstWords, other);
        if (auto entryText = tessaro::burst::addressListEntry(words, page, tag)) {
            require(!holdsSpaceOrCr(*entryText));
        }
    }
    require(scan.tagCount == tagged);
    require(scan.addressTable == order);

    const std::vector<std::string> list = tessaro::burst::buildAddressList(words);
    require(std::set<std::string>(list.begin(), list.end()).size() == list.size());
    for (const std::string& entry : list) {
        require(!holdsSpaceOrCr(entry));
    }

    const tessaro::burst::ValueGroups groups = tessaro::burst::groupPagesByValue(
        scan.pageIndex, [&scan](int page, int) { return scan.pageValues.at(page); });
    size_t grouped = 0;
    for (const auto& [value, members] : groups) {
        for (size_t i = 0; i < members.size(); ++i) {
            require(i == 0 || members[i - 1] < members[i]);
            require(tessaro::trimSpaces(scan.pageValues.at(members[i])) == value);
        }
        grouped += members.size();
    }
    require(grouped == static_cast<size_t>(tagged));
    return 0;
}
