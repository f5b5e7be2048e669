#pragma once

#include <Gfx.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Page.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BoundedTextDevice.h"
#include "FontBudget.h"
#include "PopplerErrors.h"
#include "TextSource.h"

namespace tessaro::pdf {

// A digest of an object as written, references not followed, so two parses
// of the file can tell whether they hold the same dictionary; the order of a
// dictionary's keys does not count (poppler sorts large ones as it looks them
// up). Empty when the object nests too deep.
std::optional<std::uint64_t> digestOf(const Object& object, int depth = 0);

// Keeps what a reader needs to display the page from its object; `sound`
// is false when poppler reported an error on the page.
void keepFrame(Page& page, PageFrame& frame, bool sound);

// Reads pages of one poppler document. A page is displayed from its object,
// with the frame kept when the file was opened, as poppler's page would
// display it; a page that needs poppler's page object goes through the
// catalog, which then caches every page of the tree up to it.
class PageReader {
  public:
    PageReader(std::unique_ptr<PDFDoc> document, const TextSource& source)
        : m_document(std::move(document)), m_source(source), m_fonts(m_document->getXRef()) {}

    // Why the page cannot be displayed within the reader's bounds before it
    // is displayed at all: the fonts it loads would take too much memory.
    // Empty when it can be.
    std::string resourcesProblem(int index) {
        if (!m_document->isOk()) {
            return {};
        }
        // The page's objects raised their errors when the file was opened,
        // and its display raises those of its fonts.
        PageErrors again;
        CollectPageErrors collect(&again);
        const auto at = static_cast<std::size_t>(index);
        if (!m_source.m_throughCatalog && at < m_source.m_frames.size() &&
            m_source.m_frames[at].byObject) {
            const PageLocation& location = m_source.m_locations[at];
            Object page = m_document->getXRef()->fetch(location.number, location.generation);
            return page.isDict() ? m_fonts.problemOf(resourcesOf(page)) : std::string();
        }
        Page* page = m_document->getPage(index + 1);
        if (page == nullptr || page->getResourceDictObject() == nullptr) {
            return {};
        }
        return m_fonts.problemOf(*page->getResourceDictObject());
    }

    PDFDoc& document() { return *m_document; }
    // The text device this reader reads its pages with, made at the first
    // page.
    BoundedTextDevice& device() {
        if (!m_device) {
            m_device = std::make_unique<BoundedTextDevice>();
        }
        return *m_device;
    }
    // Whether the next page is worth reading around an anchor first: while
    // at least half the recent pages could be (a page that cannot is read
    // twice), and now and then when they could not, to notice when the
    // pages change.
    bool worthReadingAroundAnchor() {
        ++m_anchorPages;
        return m_anchorTries < kAnchorTrial || 2 * m_anchorHits >= m_anchorTries ||
               m_anchorPages % kAnchorTrial == 0;
    }
    void readAroundAnchor(bool could) {
        ++m_anchorTries;
        m_anchorHits += could ? 1 : 0;
        if (m_anchorTries >= 4 * kAnchorTrial) {
            m_anchorTries /= 2;
            m_anchorHits /= 2;
        }
    }

    // The device that reads words in the order the content draws them.
    BoundedTextDevice& rawDevice() {
        if (!m_rawDevice) {
            m_rawDevice = std::make_unique<BoundedTextDevice>(true);
        }
        return *m_rawDevice;
    }

    // Displays the page on the device; false when this document cannot be
    // read at all.
    bool display(OutputDev* device, int index, bool (*abort)(void*), void* data) {
        if (!m_document->isOk()) {
            return false;
        }
        const auto at = static_cast<std::size_t>(index);
        if (!m_source.m_throughCatalog && at < m_source.m_frames.size() &&
            m_source.m_frames[at].byObject &&
            displayByObject(device, index, m_source.m_locations[at], m_source.m_frames[at], abort,
                            data)) {
            return true;
        }
        ++m_source.m_catalogDisplays;
        {
            // The tree's objects up to this page, parsed now if this
            // document has not come this far, raised their errors in the
            // walk when the file was opened; they are not counted again.
            PageErrors again;
            CollectPageErrors collect(&again);
            m_document->getPage(index + 1);
        }
        m_document->displayPage(device, index + 1, 72, 72, 0, false, false, false, abort, data);
        return true;
    }

  private:
    // The resource dictionary poppler gives a page: its own, else the
    // nearest one of the tree above it; null when there is none. What each
    // node of the tree gives is kept: a tree's node can hold thousands of
    // pages, and parsing it again for each would cost the square of them.
    Object resourcesOf(const Object& page) {
        Object resources = page.dictLookup("Resources");
        if (resources.isDict()) {
            return resources;
        }
        std::vector<Ref> walked;
        Object node;
        Object parent = page.dictLookupNF("Parent").copy();
        // Real trees are a few levels deep; a loop of /Parent ends here, and
        // the digest then tells the page apart.
        for (int depth = 0; depth < 256; ++depth) {
            if (parent.isRef()) {
                auto known = m_nodeResources.find({parent.getRef().num, parent.getRef().gen});
                if (known != m_nodeResources.end()) {
                    resources = known->second.copy();
                    break;
                }
                walked.push_back(parent.getRef());
                node = parent.fetch(m_document->getXRef());
            } else {
                node = parent.copy();
            }
            if (!node.isDict()) {
                break;
            }
            resources = node.dictLookup("Resources");
            if (resources.isDict()) {
                break;
            }
            parent = node.dictLookupNF("Parent").copy();
        }
        if (!resources.isDict()) {
            resources = Object(objNull);
        }
        for (const Ref& ref : walked) {
            m_nodeResources.emplace(std::make_pair(ref.num, ref.gen), resources.copy());
        }
        return resources;
    }

    // What poppler's page does to display itself upright at 72 dpi, without
    // annotations: a drawing state on the crop box, the content streams, and
    // the document's form (whose first reading may raise errors). False,
    // having drawn nothing, when the page's object or resources are not the
    // ones the file was opened with.
    bool displayByObject(OutputDev* device, int index, const PageLocation& at,
                         const PageFrame& frame, bool (*abort)(void*), void* data) {
        XRef* xref = m_document->getXRef();
        Object contents;
        Object resources;
        {
            // The page's objects raised their errors when the file was
            // opened.
            PageErrors again;
            CollectPageErrors collect(&again);
            Object page = xref->fetch(at.number, at.generation);
            if (!page.isDict()) {
                return false;
            }
            contents = page.dictLookupNF("Contents").copy();
            resources = resourcesOf(page);
            if (digestOf(resources) != frame.resources) {
                return false;
            }
        }
        PDFRectangle box(frame.cropX1, frame.cropY1, frame.cropX2, frame.cropY2);
        const bool crop = device->needClipToCropBox();
        Gfx gfx(m_document.get(), device, index + 1,
                resources.isDict() ? resources.getDict() : nullptr, 72, 72, &box,
                crop ? &box : nullptr, frame.rotate, abort, data, xref);
        Object drawn = contents.fetch(xref);
        if (!drawn.isNull()) {
            gfx.saveState();
            gfx.display(&drawn);
            gfx.restoreState();
        } else {
            device->dump();
        }
        m_document->getCatalog()->getForm();
        return true;
    }

    std::unique_ptr<PDFDoc> m_document;
    const TextSource& m_source;
    FontBudget m_fonts;
    std::unique_ptr<BoundedTextDevice> m_device;
    std::unique_ptr<BoundedTextDevice> m_rawDevice;
    static constexpr long kAnchorTrial = 16;
    long m_anchorPages = 0;
    long m_anchorTries = 0;
    long m_anchorHits = 0;
    // The resources each node of the page tree gives the pages below it.
    std::map<std::pair<int, int>, Object> m_nodeResources;
};

}  // namespace tessaro::pdf
