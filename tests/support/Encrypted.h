#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessaro::testing {

// What QPDF finds of a PDF opened with a password (empty: none given).
struct EncryptionSeen {
    bool opened = false;  // false: the password did not open it (see error)
    std::string error;
    bool encrypted = false;
    int revision = 0;     // the security handler's R
    int version = 0;      // its V
    bool aes256 = false;  // streams, strings and embedded files all AES-256
    bool ownerPasswordMatched = false;
    bool printHighResolution = false;
    bool extract = false;
    bool anyChange = false;  // any of: assemble, annotate, fill in forms, modify
};
EncryptionSeen inspectEncryption(const std::filesystem::path& pdf, const std::string& password);

// The text pdftotext (poppler, a reader apart from QPDF) reads of the file
// opened with the password, pages ended by a form feed; nullopt when it
// refuses to open it.
std::optional<std::string> textOpenedWith(const std::filesystem::path& pdf,
                                          const std::string& password);

}  // namespace tessaro::testing
