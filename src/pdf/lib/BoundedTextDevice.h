#pragma once

#include <GfxState.h>
#include <TextOutputDev.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace tessaro::pdf {

// Poppler's text device with a work budget for one page. A page past a bound
// is stopped (poppler's abort check) and refused by name; the bounds are far
// above what real producers' pages need. Measured on real pages: groff,
// cairo and Ghostscript statements draw under 100 characters, no form, at
// most 4 saved states and at most 2 characters in one slot of the spot
// table per page; a ReportLab page packed with 6-point text draws 26,208
// characters, at most 21 in one slot (slots shared by distant cells
// included).
// - Saved graphics states: poppler keeps every one, so a page of unmatched
//   "q" takes gigabytes.
// - Form XObjects drawn: each costs poppler about 60 microseconds to set up,
//   and forms that draw each other ten times over twelve levels would run
//   for days. Nesting is bounded below poppler's own limit, past which it
//   skips the deeper forms without a word.
// - Characters: poppler keeps every character of a page; a page of a few
//   kilobytes of forms that draw text would take gigabytes.
// - Characters at one spot: poppler's text layout compares every pair of
//   words that start near each other (to drop text overprinted for bold), so
//   words stacked at one spot cost quadratic time (10,000 of them: 2.4 s,
//   20,000: 10.6 s). Counted per 2-point cell of the page in a small hash
//   table (cells that share a slot count together, which only makes the
//   bound stricter).
// - Tiny characters: poppler's text layout drops those under 3 points wide
//   past its limit, so a tag there would read with letters missing.
class BoundedTextDevice : public TextOutputDev {
  public:
    // In raw order the words come as the content draws them, without the
    // text layout (which is most of the cost of a page's words).
    explicit BoundedTextDevice(bool inContentOrder = false)
        : TextOutputDev(nullptr, false, 0, inContentOrder, false) {}

    // One device reads every page of a worker, as pdftotext's does: its
    // tables stay warm in the cache, and the budget starts afresh per page.
    void startPage(int pageNum, GfxState* state, XRef* xref) override {
        m_depth = 0;
        m_checks = 0;
        m_forms = 0;
        m_formDepth = 0;
        m_chars = 0;
        m_tinyChars = 0;
        m_spots.fill(0);
        m_problem.clear();
        TextOutputDev::startPage(pageNum, state, xref);
    }

    // True once the page has gone past a bound; poppler's abort check, made
    // once every kOperatorsPerCheck operators of the page and of its forms,
    // which counts them: a page of millions of operators that draw nothing
    // (empty strings shown by TJ, a megabyte of flate-compressed content
    // that inflates to a gigabyte) would otherwise run for minutes.
    static bool exceeded(void* data) {
        auto* device = static_cast<BoundedTextDevice*>(data);
        if (++device->m_checks > kMaxOperators / kOperatorsPerCheck) {
            device->stop("it runs more than " + std::to_string(kMaxOperators) +
                         " content operators");
        }
        return !device->m_problem.empty();
    }
    // The reason the page's text cannot be trusted whole, empty when none.
    std::string problem() const {
        if (!m_problem.empty()) {
            return m_problem;
        }
        if (m_tinyChars > kTinyCharLimit) {
            return "it holds more than " + std::to_string(kTinyCharLimit) +
                   " characters narrower than 3 points, more than the text reader keeps on a page";
        }
        return {};
    }

    void saveState(GfxState* state) override {
        if (++m_depth > kMaxNesting) {
            stop("its content nests graphics states more than " + std::to_string(kMaxNesting) +
                 " deep");
        }
        TextOutputDev::saveState(state);
    }
    void restoreState(GfxState* state) override {
        if (m_depth > 0) {
            --m_depth;
        }
        TextOutputDev::restoreState(state);
    }

    void beginForm(Ref id) override {
        if (++m_forms > kMaxForms) {
            stop("it draws more than " + std::to_string(kMaxForms) + " form XObjects");
        }
        if (++m_formDepth > kMaxFormNesting) {
            stop("its form XObjects nest more than " + std::to_string(kMaxFormNesting) + " deep");
        }
        TextOutputDev::beginForm(id);
    }
    void endForm(Ref id) override {
        if (m_formDepth > 0) {
            --m_formDepth;
        }
        TextOutputDev::endForm(id);
    }

    // Past a bound the page is refused: its layout (the quadratic part) is
    // not worth making.
    void endPage() override {
        if (m_problem.empty()) {
            TextOutputDev::endPage();
        }
    }

    void drawChar(GfxState* state, double x, double y, double dx, double dy, double originX,
                  double originY, CharCode code, int nBytes, const Unicode* u, int uLen) override {
        if (!m_problem.empty()) {
            return;
        }
        if (++m_chars > kMaxChars) {
            stop("it draws more than " + std::to_string(kMaxChars) + " characters");
            return;
        }
        countSpot(state, x, y);
        countTiny(state, dx, dy, code);
        TextOutputDev::drawChar(state, x, y, dx, dy, originX, originY, code, nBytes, u, uLen);
    }

    // Deeper than any real producer nests (they stay under a few dozen);
    // each level costs poppler about a kilobyte.
    static constexpr int kMaxNesting = 10000;
    static constexpr long kMaxForms = 10000;
    static constexpr int kMaxFormNesting = 50;
    static constexpr long kMaxChars = 200000;
    // Content operators of a page, its forms included: real statement pages
    // run a few thousand, a detailed chart some hundred thousand; poppler
    // runs about a million and a half a second of those that draw nothing.
    static constexpr long kMaxOperators = 2000000;
    // Poppler calls its abort check after every eleventh operator.
    static constexpr long kOperatorsPerCheck = 11;
    static constexpr unsigned kMaxCharsAtOneSpot = 200;
    // Poppler's text layout drops tiny characters past this many on a page.
    static constexpr long kTinyCharLimit = 50000;

  private:
    void stop(std::string problem) {
        if (m_problem.empty()) {
            m_problem = std::move(problem);
        }
    }

    void countSpot(GfxState* state, double x, double y) {
        double pageX = 0;
        double pageY = 0;
        state->transform(x, y, &pageX, &pageY);
        if (!std::isfinite(pageX) || !std::isfinite(pageY)) {
            return;
        }
        auto cellX = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(std::clamp(std::floor(pageX / 2), -1e15, 1e15)));
        auto cellY = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(std::clamp(std::floor(pageY / 2), -1e15, 1e15)));
        std::uint64_t hash = (cellX * 0x9E3779B97F4A7C15ull) ^ (cellY * 0xC2B2AE3D27D4EB4Full);
        if (++m_spots[(hash >> 40) % m_spots.size()] > kMaxCharsAtOneSpot) {
            stop("it draws more than " + std::to_string(kMaxCharsAtOneSpot) +
                 " characters at one spot");
        }
    }

    // The same size test as poppler's text layout (advance less than 3
    // points both ways, char and word spacing left out), counted for every
    // character: at least as many as poppler counts.
    void countTiny(GfxState* state, double dx, double dy, CharCode code) {
        double spacing = state->getCharSpace();
        if (code == static_cast<CharCode>(0x20)) {
            spacing += state->getWordSpace();
        }
        double spaceX = 0;
        double spaceY = 0;
        state->textTransformDelta(spacing * state->getHorizScaling(), 0, &spaceX, &spaceY);
        double width = 0;
        double height = 0;
        state->transformDelta(dx - spaceX, dy - spaceY, &width, &height);
        if (std::fabs(width) < 3 && std::fabs(height) < 3) {
            ++m_tinyChars;
        }
    }

    int m_depth = 0;
    long m_checks = 0;
    long m_forms = 0;
    int m_formDepth = 0;
    long m_chars = 0;
    long m_tinyChars = 0;
    // A slot stops counting at the character past the bound, which stops
    // the page (no character is counted after it): a byte holds it, and the
    // table stays small in the cache beside poppler's text.
    static_assert(kMaxCharsAtOneSpot < 255);
    std::array<std::uint8_t, 4096> m_spots{};
    // Set at the first bound passed: poppler then stops the page, and
    // restores every state when it ends.
    std::string m_problem;
};

}  // namespace tessaro::pdf
