#include "BurstFixture.h"

#include <algorithm>

#include "common/Text.h"
#include "pdf/Engine.h"

namespace tessaro::burst::testing {

void RecordingHost::message(const std::string& text, const std::string& title) {
    boxes.push_back({text, title});
}

Answer RecordingHost::question(const std::string& text, const std::string&) {
    questions.push_back(text);
    if (answers.empty()) {
        return Answer::No;
    }
    Answer answer = answers.front();
    answers.pop_front();
    return answer;
}

void RecordingHost::setStatus(const std::string& caption) {
    captions.push_back(caption);
    if (onStatus) {
        onStatus(caption);
    }
}

std::vector<std::string> RecordingHost::boxTexts() const {
    std::vector<std::string> texts;
    for (const Box& box : boxes) {
        texts.push_back(box.text);
    }
    return texts;
}

BurstTest::BurstTest() : m_root(m_temp.path()) {
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(logs());
    tessaro::testing::writeCover(work() / "header.pdf", 1);
    setMailClient("");
}

SessionOptions BurstTest::options() const {
    SessionOptions o;
    o.workingFolder = work();
    o.logFolder = logs();
    o.threads = 2;
    o.clock = [] { return kRunTime; };
    return o;
}

void BurstTest::setMailClient(const std::string& code, const std::string& extra) {
    tessaro::testing::writeFile(work() / "tso.ini",
                                "[MailClient]\r\nMail=" + code + "\r\n" + extra);
}

void BurstTest::writeInput(const std::vector<PageSpec>& pages, const PdfOptions& pdfOptions) {
    tessaro::testing::writePdf(input(), pages, pdfOptions);
}

std::unique_ptr<Session> BurstTest::openSession(std::optional<std::filesystem::path> outbox) {
    SessionOptions o = options();
    o.outbox = std::move(outbox);
    auto session = std::make_unique<Session>(o);
    Result<std::string> opened = session->openDocument(input());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return session;
}

std::vector<std::string> BurstTest::logLines() const {
    const std::filesystem::path path = logs() / "xrouteerrlog.txt";
    if (!std::filesystem::exists(path)) {
        return {};
    }
    const std::string text = tessaro::testing::readFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::filesystem::path BurstTest::freshOutbox() const {
    const std::filesystem::path outbox = m_root / "outbox";
    std::filesystem::remove_all(outbox);
    std::filesystem::create_directory(outbox);
    return outbox;
}

std::vector<std::string> BurstTest::outboxFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_root / "outbox")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> BurstTest::outputs() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work())) {
        const std::string name = entry.path().filename().string();
        if (name != "header.pdf" && name != "tso.ini" && name != ".tessaro.lock") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> pageTexts(const std::filesystem::path& pdf) {
    auto app = pdf::App::create();
    auto document = app->CreateDocument();
    EXPECT_TRUE(document->Open(pdf)) << document->LastError();
    std::vector<std::string> texts;
    auto script = document->GetJSObject();
    if (!script) {
        return texts;
    }
    for (int page = 0; page < script->numPages(); ++page) {
        std::string text;
        for (int word = 0; word < script->getPageNumWords(page); ++word) {
            text += script->getPageNthWord(page, word, false);
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
            text.pop_back();
        }
        texts.push_back(text);
    }
    document->Close();
    return texts;
}

PageSpec taggedPage(const std::string& value, const std::string& marker) {
    return PageSpec{{"xroute: " + value, marker}};
}

}  // namespace tessaro::burst::testing
