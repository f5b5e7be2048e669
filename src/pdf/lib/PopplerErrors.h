#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class PDFDoc;

namespace tessaro::pdf {

// The poppler errors raised on one thread while it reads one page. Poppler
// reports errors through one process-wide callback; each reading thread
// points it at the page it is reading, so the errors of concurrent workers
// stay with their own pages.
struct PageErrors {
    long count = 0;
    std::string first;
};

// Attributes poppler's errors on this thread to `errors` while it lives.
class CollectPageErrors {
  public:
    explicit CollectPageErrors(PageErrors* errors);
    ~CollectPageErrors();
    CollectPageErrors(const CollectPageErrors&) = delete;
    CollectPageErrors& operator=(const CollectPageErrors&) = delete;

  private:
    PageErrors* m_saved;
};

// The page's cause for the errors poppler reported on it.
std::string errorCause(const PageErrors& errors);

// A poppler document of the file, read from its bytes when given, else from
// disk; `reconstructed` is called when poppler rebuilds the file's
// cross-reference table (at once, or when a later fetch finds it damaged).
std::unique_ptr<PDFDoc> loadDocument(const std::filesystem::path& path, const std::string* bytes,
                                     const std::function<void()>& reconstructed = {});

}  // namespace tessaro::pdf
