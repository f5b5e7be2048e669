/*
 * Looks at an encrypted PDF in two independent ways: qpdf reports its encryption and permissions,
 * and the pdftotext program shows whether a password really yields the text. A file that does not
 * open comes back as a value, not as an exception.
 */
#include "support/Encrypted.h"

#include <qpdf/QPDF.hh>

#include <chrono>
#include <exception>
#include <vector>

#include "common/Process.h"

namespace tessaro::testing {

EncryptionSeen inspectEncryption(const std::filesystem::path& pdf, const std::string& password) {
    EncryptionSeen seen;
    try {
        QPDF qpdf;
        qpdf.setSuppressWarnings(true);
        // Throws on a wrong password, so opened stays false and the handler below keeps the
        // reason.
        qpdf.processFile(pdf.c_str(), password.empty() ? nullptr : password.c_str());
        seen.opened = true;
        int p = 0;
        QPDF::encryption_method_e streams = QPDF::e_none;
        QPDF::encryption_method_e strings = QPDF::e_none;
        QPDF::encryption_method_e files = QPDF::e_none;
        seen.encrypted = qpdf.isEncrypted(seen.revision, p, seen.version, streams, strings, files);
        // All three must match; AES-256 streams with weaker strings give false.
        seen.aes256 =
            streams == QPDF::e_aesv3 && strings == QPDF::e_aesv3 && files == QPDF::e_aesv3;
        seen.ownerPasswordMatched = qpdf.ownerPasswordMatched();
        seen.printHighResolution = qpdf.allowPrintHighRes();
        seen.extract = qpdf.allowExtractAll();
        // One granted kind of change is enough. qpdf reports every permission as granted when the
        // file is not encrypted.
        seen.anyChange = qpdf.allowModifyAssembly() || qpdf.allowModifyAnnotation() ||
                         qpdf.allowModifyForm() || qpdf.allowModifyOther() || qpdf.allowModifyAll();
    } catch (const std::exception& error) {
        seen.error = error.what();
    }
    return seen;
}

std::optional<std::string> textOpenedWith(const std::filesystem::path& pdf,
                                          const std::string& password) {
    std::vector<std::string> argv = {"/usr/bin/pdftotext", "-q"};
    if (!password.empty()) {
        argv.insert(argv.end(), {"-upw", password});
    }
    argv.insert(argv.end(), {pdf.string(), "-"});
    ProcessResult result = runProcess(argv, "", std::chrono::seconds(30));
    // Keeps a failed run apart from a PDF that opens but holds no text.
    if (!result.started || result.exitStatus != 0) {
        return std::nullopt;
    }
    return result.output;
}

}  // namespace tessaro::testing
