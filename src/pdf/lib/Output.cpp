#include "pdf/Output.h"

#include <qpdf/Pl_String.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "AtomicFile.h"
#include "DocumentImpl.h"

namespace tessaro::pdf {
namespace {

// Reads a just-written file back as cheaply as it can be checked: it must open
// without repair (its cross-reference table and trailer whole) and its page
// tree must count the pages written. Catches a writer fault before the file
// is mailed; walking the whole page tree would cost four times as much.
// `open` gives QPDF the file, from the disk or from memory, with the
// password it needs when it is `encrypted`.
Result<void> checkWritten(const std::function<void(QPDF&)>& open, std::size_t pages,
                          bool encrypted) {
    try {
        QPDF written;
        written.setSuppressWarnings(true);
        open(written);
        QPDFObjectHandle count = written.getRoot().getKey("/Pages").getKey("/Count");
        if (written.anyWarnings()) {
            return fail("the written file does not read back without repair");
        }
        if (encrypted && !written.isEncrypted()) {
            return fail("the written file is not encrypted");
        }
        if (!count.isInteger() || count.getIntValue() != static_cast<long long>(pages)) {
            return fail("the written file does not read back with its " + std::to_string(pages) +
                        " pages");
        }
    } catch (const std::exception& error) {
        return fail("the written file does not read back (" + describe(error) + ")");
    }
    return {};
}

// Where a write of `path` goes: a temporary file beside it, or none for a
// save onto the cover's own file, which changes nothing.
Result<std::unique_ptr<AtomicFile>> openTarget(const std::filesystem::path& path,
                                               const std::filesystem::path& cover) {
    std::error_code error;
    if (std::filesystem::equivalent(path, cover, error)) {
        return std::unique_ptr<AtomicFile>();
    }
    return AtomicFile::create(path);
}

Error cannotSave(const std::filesystem::path& path, const std::string& cause) {
    return fail(Errc::SaveFailed, "Cannot save " + path.string() + ": " + cause);
}

}  // namespace

struct Output::Impl {
    std::filesystem::path coverPath;
    // The bytes QPDF reads the cover and the sources from, when they were
    // read into memory, and the documents whose pages were copied in: they
    // feed the copied streams until the output is saved. Declared before
    // `qpdf`, so they outlive it.
    std::set<std::shared_ptr<const std::string>> bytes;
    std::set<std::shared_ptr<QPDF>> sources;
    std::shared_ptr<QPDF> qpdf;
    // The highest version of the cover and of every document pages came from.
    PDFVersion version;
    std::optional<Encryption> encryption;
    // The objects of the document's pages, kept beside QPDF's own list so
    // that telling whether a copied page is already one of them costs the
    // same for the last page of a long value as for its first.
    std::set<QPDFObjGen> pageObjects;

    // The password the written file is read back with: none when it is not
    // encrypted.
    const char* readPassword() const {
        return encryption ? encryption->userPassword.c_str() : nullptr;
    }
};

Output::Output(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Output::Output(Output&&) noexcept = default;
Output& Output::operator=(Output&&) noexcept = default;
Output::~Output() = default;

Result<Output> Output::fromCover(const Document& cover) {
    const Document::Impl& from = *cover.m_impl;
    auto impl = std::make_unique<Impl>();
    impl->coverPath = from.path;
    if (from.bytes) {
        impl->bytes.insert(from.bytes);
    }
    impl->qpdf = std::make_shared<QPDF>();
    try {
        impl->qpdf->setSuppressWarnings(true);
        if (from.bytes) {
            impl->qpdf->processMemoryFile(from.path.c_str(), from.bytes->data(),
                                          from.bytes->size());
        } else {
            impl->qpdf->processFile(from.path.c_str());
        }
        for (const QPDFObjectHandle& page : impl->qpdf->getAllPages()) {
            impl->pageObjects.insert(page.getObjGen());
        }
    } catch (const std::exception& error) {
        return fail(Errc::Damaged, "Cannot open " + from.path.string() +
                                       ": it is damaged beyond repair (" + describe(error) + ")");
    }
    impl->version = from.version;
    return Output(std::move(impl));
}

int Output::pageCount() const {
    return static_cast<int>(m_impl->qpdf->getAllPages().size());
}

void Output::encrypt(Encryption encryption) {
    m_impl->encryption = std::move(encryption);
}

PageCopier::PageCopier(const Document& document) : m_document(&document) {}
PageCopier::PageCopier(PageCopier&&) noexcept = default;
PageCopier& PageCopier::operator=(PageCopier&&) noexcept = default;
PageCopier::~PageCopier() = default;

void PageCopier::prepare(std::size_t nextPages) {
    m_document->m_impl->prepareSource(m_qpdf, m_pagesCopied, nextPages);
}

Result<void> Output::appendPages(const Document& source, int first, int count) {
    return appendPages(source, {PageRun{first, count}});
}

Result<void> Output::appendPages(PageCopier& copier, int first, int count) {
    return appendPages(copier, {PageRun{first, count}});
}

Result<void> Output::appendPages(const Document& source, const std::vector<PageRun>& runs,
                                 std::size_t* failedRun) {
    Document::Impl& from = *source.m_impl;
    return appendPages(source, runs, failedRun, from.qpdf, from.pagesCopied);
}

Result<void> Output::appendPages(PageCopier& copier, const std::vector<PageRun>& runs,
                                 std::size_t* failedRun) {
    return appendPages(*copier.m_document, runs, failedRun, copier.m_qpdf, copier.m_pagesCopied);
}

Result<void> Output::appendPages(const Document& source, const std::vector<PageRun>& runs,
                                 std::size_t* failedRun, std::shared_ptr<QPDF>& copyFrom,
                                 std::size_t& pagesCopied) {
    const Document::Impl& from = *source.m_impl;
    auto refuse = [&](Errc code, const std::string& cause) {
        return fail(code, "Cannot insert pages of " + from.path.string() + " into " +
                              m_impl->coverPath.string() + ": " + cause);
    };
    const long long sourcePages = source.pageCount();
    std::size_t total = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const PageRun& run = runs[r];
        if (run.count < 1 || run.first < 0 ||
            static_cast<long long>(run.first) + run.count > sourcePages) {
            if (failedRun != nullptr) {
                *failedRun = r;
            }
            return refuse(Errc::PageRange,
                          "pages " + std::to_string(run.first) + " to " +
                              std::to_string(static_cast<long long>(run.first) + run.count - 1) +
                              " are not all in a document of " + std::to_string(sourcePages) +
                              " pages");
        }
        total += static_cast<std::size_t>(run.count);
    }
    if (runs.empty()) {
        return {};
    }
    QPDF& destination = *m_impl->qpdf;
    std::shared_ptr<QPDF> parse;
    std::size_t r = 0;
    try {
        // One parse for all the runs: pages copied from two parses would
        // each bring their own copies of the objects they share.
        parse = from.copySource(copyFrom, pagesCopied, total);
        for (; r < runs.size(); ++r) {
            for (int k = 0; k < runs[r].count; ++k) {
                const auto index = static_cast<std::size_t>(runs[r].first + k);
                QPDFObjectHandle original = parse->getObject(from.pages[index]);
                pushInherited(*parse, original, from.freshObjects,
                              index >= from.fromTree.size() || from.fromTree[index]);
                QPDFObjectHandle page = destination.copyForeignObject(original);
                // A source page copied in before comes back as the same
                // object; a second copy gets a page object of its own.
                if (m_impl->pageObjects.count(page.getObjGen()) > 0) {
                    page = destination.makeIndirectObject(page.shallowCopy());
                }
                destination.addPage(page, false);
                m_impl->pageObjects.insert(page.getObjGen());
            }
        }
    } catch (const std::exception& error) {
        if (failedRun != nullptr) {
            *failedRun = std::min(r, runs.size() - 1);
        }
        if (parse) {
            m_impl->sources.insert(parse);
        }
        return refuse(Errc::CopyFailed, describe(error));
    }
    if (from.bytes) {
        m_impl->bytes.insert(from.bytes);
    }
    m_impl->sources.insert(parse);
    m_impl->version.updateIfGreater(from.version);
    return {};
}

Result<void> Output::removeFirstPage() {
    QPDF& qpdf = *m_impl->qpdf;
    if (qpdf.getAllPages().empty()) {
        return fail(Errc::PageRange, "Cannot delete pages 0 to 0 of " + m_impl->coverPath.string() +
                                         ": the document has 0 pages");
    }
    try {
        QPDFObjectHandle first = qpdf.getAllPages().front();
        qpdf.removePage(first);
        m_impl->pageObjects.erase(first.getObjGen());
    } catch (const std::exception& error) {
        return fail(Errc::CopyFailed, "Cannot delete pages 0 to 0 of " +
                                          m_impl->coverPath.string() + ": " + describe(error));
    }
    return {};
}

PendingFile::PendingFile(std::filesystem::path target, std::unique_ptr<AtomicFile> file)
    : m_target(std::move(target)), m_file(std::move(file)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;
PendingFile::~PendingFile() = default;

Result<void> PendingFile::commit() {
    if (!m_file) {
        return {};
    }
    Result<void> done = m_file->commit();
    m_file.reset();
    if (!done) {
        return fail(Errc::SaveFailed,
                    "Cannot save " + m_target.string() + ": " + done.error().message);
    }
    return {};
}

Result<void> PendingFile::settle(const std::filesystem::path& target,
                                 const std::filesystem::path& cover) {
    std::error_code error;
    if (m_file && std::filesystem::equivalent(target, cover, error)) {
        m_file.reset();
    }
    if (m_file && !m_file->retarget(target)) {
        return cannotSave(target, "it is not in the folder its file was written in");
    }
    m_target = target;
    return {};
}

Result<void> Output::save(const std::filesystem::path& path) {
    Result<PendingFile> written = write(path);
    if (!written) {
        return written.error();
    }
    return written->commit();
}

void Output::writeTo(Pipeline* pipeline) {
    // QPDFWriter writes the trailer's /Size only when the trailer it copies
    // has one; a file opened by reconstruction may lack it, and a trailer
    // without it makes readers rebuild the file by scanning, which stream
    // data can mislead. The writer puts the real count in place.
    QPDFObjectHandle trailer = m_impl->qpdf->getTrailer();
    if (!trailer.hasKey("/Size")) {
        trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(0));
    }
    QPDFWriter writer(*m_impl->qpdf);
    writer.setOutputPipeline(pipeline);
    // Stream data is copied as it stands: no decoding, no recompression.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.setMinimumPDFVersion(m_impl->version);
    if (const std::optional<Encryption>& encryption = m_impl->encryption) {
        // Printing at full resolution, accessibility and copying text stay
        // allowed; every kind of change is not. Metadata is encrypted too.
        writer.setR6EncryptionParameters(encryption->userPassword.c_str(),
                                         encryption->ownerPassword.c_str(),
                                         /*allow_accessibility=*/true, /*allow_extract=*/true,
                                         /*allow_assemble=*/false,
                                         /*allow_annotate_and_form=*/false,
                                         /*allow_form_filling=*/false,
                                         /*allow_modify_other=*/false, qpdf_r3p_full,
                                         /*encrypt_metadata_aes=*/true);
    }
    writer.write();
}

Result<std::string> Output::render() {
    std::string bytes;
    try {
        Pl_String into("rendered file", nullptr, bytes);
        writeTo(&into);
    } catch (const std::exception& failure) {
        return fail(Errc::SaveFailed, describe(failure));
    }
    if (Result<void> check = checkWritten(
            [&](QPDF& written) {
                written.processMemoryFile("written file", bytes.data(), bytes.size(),
                                          m_impl->readPassword());
            },
            static_cast<std::size_t>(pageCount()), m_impl->encryption.has_value());
        !check) {
        return fail(Errc::SaveFailed, check.error().message);
    }
    return bytes;
}

Result<PendingFile> Output::writeAhead(const std::filesystem::path& folder,
                                       const std::string& rendered) {
    // The temporary name is made from this one; settle gives the real one.
    const std::filesystem::path provisional = folder / "recipient.pdf";
    Result<std::unique_ptr<AtomicFile>> file = AtomicFile::create(provisional);
    if (!file) {
        return fail(Errc::SaveFailed, file.error().message);
    }
    file.value()->write(reinterpret_cast<const unsigned char*>(rendered.data()), rendered.size());
    file.value()->finish();
    if (std::string reason = file.value()->writeFailure(); !reason.empty()) {
        return fail(Errc::SaveFailed, reason);
    }
    return PendingFile(provisional, std::move(file.value()));
}

Result<PendingFile> Output::write(const std::filesystem::path& path) {
    auto refuse = [&](const std::string& cause) { return cannotSave(path, cause); };
    Result<std::unique_ptr<AtomicFile>> file = openTarget(path, m_impl->coverPath);
    if (!file) {
        return refuse(file.error().message);
    }
    if (!file.value()) {
        return PendingFile(path, nullptr);
    }
    try {
        writeTo(file.value().get());
    } catch (const std::exception& failure) {
        std::string reason = file.value()->writeFailure();
        return refuse(reason.empty() ? describe(failure) : reason);
    }
    if (std::string reason = file.value()->writeFailure(); !reason.empty()) {
        return refuse(reason);
    }
    if (Result<void> check = checkWritten(
            [&](QPDF& written) {
                written.processFile(file.value()->temporaryPath().c_str(), m_impl->readPassword());
            },
            static_cast<std::size_t>(pageCount()), m_impl->encryption.has_value());
        !check) {
        return refuse(check.error().message);
    }
    return PendingFile(path, std::move(file.value()));
}

}  // namespace tessaro::pdf
