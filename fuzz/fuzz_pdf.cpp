#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzFile.h"
#include "burst/FileStem.h"
#include "burst/Run.h"
#include "burst/Scan.h"
#include "burst/Source.h"
#include "common/Text.h"

namespace {

namespace fs = std::filesystem;

// A cover of one page with its cross-reference table and a trailer /Size.
std::string wellFormedCover() {
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 4\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A cover QPDF accepts only by reconstruction: no cross-reference table and
// no trailer /Size.
constexpr const char kBareCover[] =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
    "trailer << /Root 1 0 R >>\n"
    "%%EOF\n";

// The most routing values for which a whole run is made: each costs a save.
constexpr size_t kMaxRunValues = 8;

[[noreturn]] void violated() {
    __builtin_trap();
}

void require(bool condition) {
    if (!condition) {
        violated();
    }
}

bool holdsSpaceOrCr(const std::string& value) {
    return value.find(' ') != std::string::npos || value.find('\r') != std::string::npos;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// The working folders for the whole fuzzing process, each with a cover and a
// settings file whose empty mail client code sends nothing: the first with a
// well-formed cover, the second with the bare one.
struct Folders {
    fs::path wellFormed;
    fs::path bare;
};

const Folders& folders() {
    // Never destroyed, so the exit handler below can still read it.
    static const Folders& made = *[] {
        std::string pattern = (fs::temp_directory_path() / "tessaro-fuzz-pdf-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        const fs::path root(pattern);
        auto* result = new Folders{root / "well-formed", root / "bare"};
        for (const fs::path& folder : {result->wellFormed, result->bare}) {
            fs::create_directories(folder);
            writeBytes(folder / "tso.ini", "[MailClient]\r\nMail=\r\n");
        }
        writeBytes(result->wellFormed / "header.pdf", wellFormedCover());
        writeBytes(result->bare / "header.pdf", kBareCover);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folders().wellFormed.parent_path(), ec);
        });
        return result;
    }();
    return made;
}

// Sees every message of a run without a screen.
class QuietObserver : public tessaro::burst::RunObserver {
  public:
    void show(const tessaro::burst::RunMessage&) override {}
};

// How many pages each output file should hold: the tagged pages of the
// values that name it, read afresh from the document; a name that two values
// share is left out (which of them wins is the run's choice).
std::map<std::string, int> expectedPages(const fs::path& document) {
    std::map<std::string, int> pages;
    auto reader = tessaro::burst::SourceDocument::open(document, 2);
    if (!reader) {
        return pages;
    }
    const tessaro::burst::ScanResult scan =
        tessaro::burst::scanPages(reader.value()->words(), [](const std::string&) {});
    std::map<std::string, std::set<std::string>> valuesOfName;
    for (const auto& [page, value] : scan.pageValues) {
        const std::string name = tessaro::burst::fileStemOf(value) + ".pdf";
        ++pages[name];
        valuesOfName[name].insert(tessaro::trimSpaces(value));
    }
    for (const auto& [name, values] : valuesOfName) {
        if (values.size() > 1) {
            pages.erase(name);
        }
    }
    return pages;
}

// Every file the run saved lies in its working folder, opens again and holds
// exactly the pages of its value (the cover's only page is removed); it is
// removed after.
void checkSaved(const tessaro::burst::RunReport& report, const fs::path& folder,
                const std::map<std::string, int>& expected) {
    for (const fs::path& saved : report.savedFiles()) {
        require(saved.parent_path() == folder);
        auto document = tessaro::burst::SourceDocument::open(saved, 1);
        require(document.ok());
        const int pageCount = document.value()->pageCount();
        require(pageCount >= 1);
        if (auto pages = expected.find(saved.filename().string()); pages != expected.end()) {
            require(pageCount == pages->second);
        }
        std::error_code ec;
        fs::remove(saved, ec);
    }
}

// The whole run over the document with the folder's cover.
void runInto(const fs::path& document, const fs::path& folder, size_t values) {
    auto opened = tessaro::burst::SourceDocument::open(document, 2);
    if (!opened) {
        return;
    }
    tessaro::burst::RunEnvironment environment;
    environment.workingFolder = folder;
    environment.logFolder = folder;
    tessaro::burst::RunRequest request;
    request.document = opened.value();
    request.subject = "Statement";
    request.body = "Body";
    request.mail = tessaro::mail::MailConfig::read(folder);
    const std::map<std::string, int> expected = expectedPages(document);
    QuietObserver observer;
    const tessaro::burst::RunReport report =
        tessaro::burst::runBurst(request, observer, environment);
    require(report.savedFiles().size() <= values);
    checkSaved(report, folder, expected);
}

}  // namespace

// Opens arbitrary bytes as the run's document, reads every word, works out the
// routing values and the manual list, and for a document with a few values
// makes the whole run, with a well-formed cover and then with a bare one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessaro::fuzz::InputFile file(data, size, ".pdf");
    std::vector<std::string> values;
    {
        auto opened = tessaro::burst::SourceDocument::open(file.path(), 2);
        if (!opened) {
            return 0;
        }
        tessaro::burst::SourceDocument& source = *opened.value();
        values = tessaro::burst::routingValues(source);
        require(std::set<std::string>(values.begin(), values.end()).size() == values.size());
        for (const std::string& value : values) {
            require(!holdsSpaceOrCr(value));
        }
        const std::vector<std::string> list = tessaro::burst::addressList(source);
        require(std::set<std::string>(list.begin(), list.end()).size() == list.size());
        for (const std::string& entry : list) {
            require(!holdsSpaceOrCr(entry));
        }
    }
    if (!values.empty() && values.size() <= kMaxRunValues) {
        runInto(file.path(), folders().wellFormed, values.size());
        runInto(file.path(), folders().bare, values.size());
    }
    return 0;
}
