#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class Object;
class Stream;
class XRef;

namespace tessaro::pdf {

// What reading a ToUnicode CMap costs poppler, as far as memory goes: 4
// bytes a code up to the highest one mapped, and an entry of its own for
// every mapping of a code to more than one character, each time the code is
// mapped (poppler keeps every such mapping it reads, again for a code mapped
// again). A CMap of a few kilobytes whose ranges map every 16-bit code to a
// long string, repeated, expands to gigabytes.
struct CMapCost {
    std::uint64_t bytes = 0;
    // The CMap is longer than kMaxCMapBytes (its cost then counts only what
    // was read).
    bool tooLong = false;
};

// Longer than any real ToUnicode CMap (a font of every CJK character maps
// some 20,000 codes in under a megabyte).
inline constexpr std::size_t kMaxCMapBytes = 8u << 20;

// Reads the CMap stream (at most kMaxCMapBytes of it) and counts what
// poppler would make of its bfchar and bfrange blocks. Rewinds the stream.
CMapCost toUnicodeCost(Stream& stream);

// The fonts a page loads as it is displayed: those of its resources and of
// the resources of every form it may draw, each font's ToUnicode CMap
// costed once and kept by its object. One per reader (a poppler document).
class FontBudget {
  public:
    // What the ToUnicode CMaps of one page's fonts may take together: poppler
    // loads every font of a resource dictionary when the page (or form) is
    // drawn and frees them when it is done, on each reading thread at once.
    static constexpr std::uint64_t kMaxPageBytes = 32u << 20;

    explicit FontBudget(XRef* xref) : m_xref(xref) {}

    // Why the page's fonts would take more memory than a page may, naming
    // the costliest font; empty when they would not.
    std::string problemOf(const Object& resources);

  private:
    struct Cost {
        std::uint64_t bytes = 0;
        bool tooLong = false;
        // The font (object number and generation) that costs the most.
        std::pair<int, int> costliest{-1, -1};
        std::uint64_t costliestBytes = 0;
        void add(const Cost& other);
    };
    Cost fontCost(const Object& font);
    Cost resourcesCost(const Object& resources, int depth, std::vector<std::pair<int, int>>& path);
    Cost formCost(const Object& form, int depth, std::vector<std::pair<int, int>>& path);

    XRef* m_xref;
    std::map<std::pair<int, int>, Cost> m_fonts;
    std::map<std::pair<int, int>, Cost> m_forms;
};

}  // namespace tessaro::pdf
