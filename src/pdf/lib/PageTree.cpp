#include "PageTree.h"

#include <Object.h>
#include <PDFDoc.h>
#include <XRef.h>

#include <set>
#include <utility>

#include "pdf/Errc.h"

namespace tessaro::pdf {
namespace {

std::string objectName(const Ref& ref) {
    return std::to_string(ref.num) + " " + std::to_string(ref.gen);
}

std::string pagesText(long long count) {
    return std::to_string(count) + (count == 1 ? " page" : " pages");
}

// One node of the walk: its reference, its kids and the next kid to take.
struct Node {
    Ref ref;
    Object kids;
    int next = 0;
};

Error treeError(std::string cause) {
    return Error{make_error_code(Errc::Damaged), std::move(cause)};
}

}  // namespace

std::string PageTree::countWarning() const {
    const auto listed = static_cast<long long>(pages.size());
    const std::string found =
        "lists " + std::to_string(listed) + "; " +
        (listed == 1 ? "that page is" : "all " + std::to_string(listed) + " are") + " read";
    if (!declared) {
        return "its page tree gives no page count (/Count) but " + found;
    }
    return "its page tree says it holds " + pagesText(*declared) + " (/Count) but " + found;
}

Result<PageTree> walkPageTree(XRef& xref) {
    PageTree tree;
    Object catalog = xref.getCatalog();
    if (!catalog.isDict()) {
        return tree;
    }
    const Object& rootRef = catalog.dictLookupNF("Pages");
    if (!rootRef.isRef()) {
        return tree;
    }
    Object root = xref.fetch(rootRef.getRef());
    if (!root.isDict()) {
        return tree;
    }
    Object count = root.dictLookup("Count");
    if (count.isInt()) {
        tree.declared = count.getInt();
    } else if (count.isInt64()) {
        tree.declared = count.getInt64();
    } else if (count.isReal() && count.getReal() > -9e18 && count.getReal() < 9e18) {
        tree.declared = static_cast<long long>(count.getReal());
    }
    Object rootKids = root.dictLookup("Kids");
    if (!rootKids.isArray()) {
        return tree;
    }
    // The nodes met so far (a node reached again is a loop when it is on the
    // path, and a shared node otherwise: either would make pages without
    // end), the pages met so far, and the path from the root.
    std::set<std::pair<int, int>> nodes{{rootRef.getRef().num, rootRef.getRef().gen}};
    std::set<std::pair<int, int>> pages;
    std::vector<Node> path;
    path.push_back(Node{rootRef.getRef(), std::move(rootKids), 0});
    while (!path.empty()) {
        Node& node = path.back();
        if (node.next >= node.kids.arrayGetLength()) {
            path.pop_back();
            continue;
        }
        const Object& kidRef = node.kids.arrayGetNF(node.next++);
        if (!kidRef.isRef()) {
            return treeError("its page tree is damaged (node " + objectName(node.ref) +
                             " lists a kid that is not a reference to an object)");
        }
        const Ref ref = kidRef.getRef();
        for (const Node& above : path) {
            if (above.ref == ref) {
                return treeError(
                    "its page tree loops (node " + objectName(ref) +
                    " lists itself among its kids" +
                    (above.ref == node.ref ? "" : ", through node " + objectName(node.ref)) + ")");
            }
        }
        if (tree.pages.size() >= kMaxPages) {
            return treeError("its page tree lists more than " + std::to_string(kMaxPages) +
                             " pages, more than one document may have");
        }
        // A page listed again is read again, as poppler does.
        if (pages.count({ref.num, ref.gen}) > 0) {
            tree.pages.push_back(PageTree::Page{ref.num, ref.gen});
            continue;
        }
        Object kid = xref.fetch(ref);
        // A kid that cannot be parsed as a dictionary is a page that cannot
        // be read: it keeps its place, so that its own problem refuses it
        // rather than the pages after it moving up.
        if (!kid.isDict() || kid.isDict("Page") || !kid.getDict()->hasKey("Kids")) {
            pages.insert({ref.num, ref.gen});
            tree.pages.push_back(PageTree::Page{ref.num, ref.gen});
            continue;
        }
        if (!nodes.insert({ref.num, ref.gen}).second) {
            return treeError("its page tree is damaged (node " + objectName(ref) +
                             " is listed by more than one node)");
        }
        if (static_cast<int>(path.size()) >= kMaxPageTreeDepth) {
            return treeError("its page tree nests more than " + std::to_string(kMaxPageTreeDepth) +
                             " levels deep (at node " + objectName(ref) + ")");
        }
        Object kids = kid.dictLookup("Kids");
        if (!kids.isArray()) {
            return treeError("its page tree is damaged (node " + objectName(ref) +
                             " has no list of kids)");
        }
        path.push_back(Node{ref, std::move(kids), 0});
    }
    return tree;
}

void settlePageCount(PDFDoc& document, int pages) {
    XRef* xref = document.getXRef();
    Object catalog = xref->getCatalog();
    if (!catalog.isDict()) {
        return;
    }
    const Object& rootRef = catalog.dictLookupNF("Pages");
    if (!rootRef.isRef()) {
        return;
    }
    Object root = xref->fetch(rootRef.getRef());
    if (!root.isDict()) {
        return;
    }
    Object settled(root.getDict()->copy(xref));
    settled.dictSet("Count", Object(pages));
    xref->setModifiedObject(&settled, rootRef.getRef());
}

}  // namespace tessaro::pdf
