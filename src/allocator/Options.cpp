// mimalloc's settings for this program's shape of work: the threads that open
// a long document (its parse beside poppler's walk, the page checkers) end
// before the readers start, and the pages their heaps freed stay with the
// ended threads' heaps, resident, unless they are given back when those heaps
// are left (50,000 pages: 30 MB of the run's peak). A setting made in the
// environment (MIMALLOC_ABANDONED_PAGE_DECOMMIT) is left as it is.

#include <mimalloc.h>

#include <cstdlib>

namespace {

const bool kSet = [] {
    if (std::getenv("MIMALLOC_ABANDONED_PAGE_DECOMMIT") == nullptr &&
        std::getenv("MIMALLOC_ABANDONED_PAGE_RESET") == nullptr) {
        mi_option_enable(mi_option_abandoned_page_decommit);
    }
    return true;
}();

}  // namespace
