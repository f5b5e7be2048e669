#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/Result.h"
#include "common/Secret.h"
#include "pdf/Document.h"
#include "pdf/Errc.h"

class Pipeline;
class QPDF;

namespace tessaro::pdf {

class AtomicFile;

// An output file written whole and checked under a temporary name beside its
// target; it takes the target's name only on commit and is removed again when
// dropped before. Lets a file be made ahead of the moment it may appear.
class PendingFile {
  public:
    PendingFile(PendingFile&&) noexcept;
    PendingFile& operator=(PendingFile&&) noexcept;
    ~PendingFile();

    const std::filesystem::path& target() const { return m_target; }
    // Gives the file its name, replacing a file of that name. Fails with
    // SaveFailed: "Cannot save PATH: cause".
    Result<void> commit();
    // The name of a file written ahead (Output::writeAhead), in the folder it
    // was written in; for `cover` (the cover's own file) the file is dropped,
    // as a save onto it changes nothing. Fails with SaveFailed for a name
    // in another folder.
    Result<void> settle(const std::filesystem::path& target, const std::filesystem::path& cover);

  private:
    friend class Output;
    PendingFile(std::filesystem::path target, std::unique_ptr<AtomicFile> file);
    std::filesystem::path m_target;
    // None for a save onto the cover's own file, which changes nothing.
    std::unique_ptr<AtomicFile> m_file;
};

// Pages of a source that follow each other: `count` from `first` (0-based).
struct PageRun {
    int first = 0;
    int count = 0;
};

// Where one thread copies a document's pages from: a parse of the document
// of its own, made at its first copy (and afresh after every so many pages,
// as QPDF keeps what it parsed). Copies on several threads at once each need
// one; copies given the document itself share the document's own.
class PageCopier {
  public:
    explicit PageCopier(const Document& document);
    PageCopier(PageCopier&&) noexcept;
    PageCopier& operator=(PageCopier&&) noexcept;
    ~PageCopier();
    // Starts its parse afresh now if copying `nextPages` more pages would,
    // as a copy would at its start: a builder calls it before it takes its
    // next value, so the values after that one do not wait on the parse.
    void prepare(std::size_t nextPages);

  private:
    friend class Output;
    const Document* m_document;
    std::shared_ptr<QPDF> m_qpdf;
    std::size_t m_pagesCopied = 0;
};

// The passwords an output is encrypted with: AES-256 with the PDF's R6
// security handler. The user password opens the file; the owner password
// lifts its restrictions. A reader may print it at full resolution and copy
// its text; it may not change it, annotate it, fill in its forms or add and
// remove pages. The passwords are UTF-8 bytes, as R6 wants them.
struct Encryption {
    SecretString userPassword;
    SecretString ownerPassword;
};

// A new document made of a cover's pages followed by pages copied from
// other documents, saved as one file. Pages keep their link annotations;
// stream data is copied as it stands; bookmarks are never copied.
class Output {
  public:
    // A document holding the cover's pages, built from the cover's own file
    // (its catalog and pages), so the cover document itself never changes.
    static Result<Output> fromCover(const Document& cover);
    Output(Output&&) noexcept;
    Output& operator=(Output&&) noexcept;
    ~Output();

    int pageCount() const;
    // Appends `count` pages of `source` from `first` (0-based), in order. A
    // range not all in the source fails with PageRange and changes nothing; a
    // copy that QPDF refuses fails with CopyFailed. The message reads "Cannot
    // insert pages of SOURCE into COVER: cause".
    Result<void> appendPages(const Document& source, int first, int count);
    // The same, copying from the copier's parse of its document.
    Result<void> appendPages(PageCopier& copier, int first, int count);
    // Appends the runs in order, all copied from one parse of the source, so
    // the fonts and images their pages share are copied once, whichever
    // pages were copied before. A run that fails is given in `failedRun`;
    // the runs before it stay appended.
    Result<void> appendPages(const Document& source, const std::vector<PageRun>& runs,
                             std::size_t* failedRun = nullptr);
    Result<void> appendPages(PageCopier& copier, const std::vector<PageRun>& runs,
                             std::size_t* failedRun = nullptr);
    // Removes the first page (the cover's, for "No Header"); fails with
    // PageRange when there is none.
    Result<void> removeFirstPage();
    // Every later save, write and render writes the file encrypted, and the
    // check that reads it back opens it with the user password. No message
    // of the output ever holds a password.
    void encrypt(Encryption encryption);
    // Writes the complete file with only the objects still reachable,
    // atomically (temporary file, then rename), with a PDF version no lower
    // than that of any document pages came from, and reads it back to check
    // it before it takes its name. A save onto the cover's own file changes
    // nothing and succeeds. Fails with SaveFailed: "Cannot save PATH: cause".
    Result<void> save(const std::filesystem::path& path);
    // Writes and checks the file as save does, leaving it pending under its
    // temporary name.
    Result<PendingFile> write(const std::filesystem::path& path);
    // The two halves of write, for builders that make files at once but name
    // them in turn: the complete file written into memory and read back to
    // check it (fails with SaveFailed and the cause alone); then, before the
    // file's name is known, those bytes written under a temporary name in
    // `folder` (fails with SaveFailed and the cause alone), named later by
    // PendingFile::settle. The output may go once rendered: the bytes need
    // nothing of it.
    Result<std::string> render();
    static Result<PendingFile> writeAhead(const std::filesystem::path& folder,
                                          const std::string& rendered);

    struct Impl;

  private:
    explicit Output(std::unique_ptr<Impl> impl);
    // Writes the complete file into the pipeline; throws what QPDF throws.
    void writeTo(Pipeline* pipeline);
    Result<void> appendPages(const Document& source, const std::vector<PageRun>& runs,
                             std::size_t* failedRun, std::shared_ptr<QPDF>& copyFrom,
                             std::size_t& pagesCopied);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tessaro::pdf
