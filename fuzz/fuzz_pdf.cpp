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
#include "burst/Host.h"
#include "burst/Session.h"
#include "common/Text.h"
#include "pdf/Engine.h"

namespace {

namespace fs = std::filesystem;
using tessaro::Answer;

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

// Answers every box without a screen; No to the closing question.
class QuietHost : public tessaro::burst::Host {
  public:
    void message(const std::string&, const std::string&) override {}
    Answer question(const std::string&, const std::string&) override { return Answer::No; }
    void setBusy(bool) override {}
    std::string subject() override { return "Statement"; }
    void setSubject(const std::string&) override {}
    std::string body() override { return "Body"; }
    bool noHeader() override { return true; }
    bool manualMode() override { return false; }
    std::string chosenAddress() override { return {}; }
    std::string currentValue() override { return m_value; }
    void setCurrentValue(const std::string& text) override { m_value = text; }
    void setStatus(const std::string&) override {}
    void setDocumentName(const std::string&) override {}
    void focusSubject() override {}
    void focusAddressList() override {}

  private:
    std::string m_value;
};

// How many pages each output file should hold: the tagged pages of the
// values that name it, read afresh from the document; a name that two values
// share is left out (which of them wins is the run's choice).
std::map<std::string, int> expectedPages(tessaro::burst::Session& session,
                                         const fs::path& document) {
    std::map<std::string, int> pages;
    auto reader = session.engine().CreateDocument();
    if (!reader->Open(document)) {
        return pages;
    }
    auto script = reader->GetJSObject();
    script->prefetchAllPages(2);
    tessaro::burst::ScriptWordSource words(script);
    const tessaro::burst::ScanResult scan =
        tessaro::burst::scanPages(words, [](const std::string&) {});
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
    reader->Close();
    return pages;
}

// Every file the run saved lies in its working folder, opens again and holds
// exactly the pages of its value (the cover's only page is removed); it is
// removed after.
void checkSaved(tessaro::burst::Session& session, const fs::path& folder,
                const std::map<std::string, int>& expected) {
    for (const fs::path& saved : session.lastRun().savedFiles) {
        require(saved.parent_path() == folder);
        auto document = session.engine().CreateDocument();
        require(document->Open(saved));
        require(document->GetNumPages() >= 1);
        if (auto pages = expected.find(saved.filename().string()); pages != expected.end()) {
            require(document->GetNumPages() == pages->second);
        }
        document->Close();
        std::error_code ec;
        fs::remove(saved, ec);
    }
}

// The whole run over the document with the folder's cover.
void runInto(const fs::path& document, const fs::path& folder, size_t values) {
    tessaro::burst::SessionOptions options;
    options.workingFolder = folder;
    options.logFolder = folder;
    options.threads = 2;
    tessaro::burst::Session session(options);
    if (session.openDocument(document)) {
        const std::map<std::string, int> expected = expectedPages(session, document);
        QuietHost host;
        (void)session.FindBtn_Click(host);
        require(session.lastRun().savedFiles.size() <= values);
        checkSaved(session, folder, expected);
    }
    session.unload();
}

}  // namespace

// Opens arbitrary bytes as the run's document, reads every word, works out the
// routing values and the manual list, and for a document with a few values
// makes the whole run, with a well-formed cover and then with a bare one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessaro::fuzz::InputFile file(data, size, ".pdf");
    tessaro::burst::SessionOptions options;
    options.workingFolder = folders().wellFormed;
    options.logFolder = folders().wellFormed;
    options.threads = 2;
    tessaro::burst::Session session(options);
    if (!session.openDocument(file.path())) {
        session.unload();
        return 0;
    }
    const std::vector<std::string> values = session.routingValues();
    require(std::set<std::string>(values.begin(), values.end()).size() == values.size());
    for (const std::string& value : values) {
        require(!holdsSpaceOrCr(value));
    }
    const std::vector<std::string> list = session.Build_dropdown();
    require(std::set<std::string>(list.begin(), list.end()).size() == list.size());
    for (const std::string& entry : list) {
        require(!holdsSpaceOrCr(entry));
    }
    session.unload();
    if (!values.empty() && values.size() <= kMaxRunValues) {
        runInto(file.path(), folders().wellFormed, values.size());
        runInto(file.path(), folders().bare, values.size());
    }
    return 0;
}
