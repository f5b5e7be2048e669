/*
 * Plays the window's part around burst runs, so that tests can drive whole runs without a window.
 * A test writes an input PDF, opens a session on it and processes or prints. The session turns the
 * host's fields, the open document and the settings on disk into one request, and the host records
 * what the run shows and asks. The input must be written before the session opens it, while the
 * settings are read again at each run and may change in between. Results are read from the host's
 * records, the session's last run and the files left in the test's own folders.
 */
#include "BurstFixture.h"

#include <algorithm>

#include "common/AppInfo.h"
#include "common/Text.h"
#include "pdf/Document.h"

namespace tessaro::burst::testing {

void RecordingHost::show(const RunMessage& message) {
    boxes.push_back({messageText(message), appTitle()});
    // Only these two messages also ask for the focus; a message of another kind leaves just its
    // box.
    if (std::holds_alternative<message::NoSubject>(message)) {
        focus.push_back("subject");
    } else if (std::holds_alternative<message::NoAddressChosen>(message)) {
        focus.push_back("addressList");
    }
}

Answer RecordingHost::question(const std::string& text) {
    questions.push_back(text);
    // With nothing queued the closing question gets No, so the run ends in After::Reset rather
    // than After::Exit.
    if (answers.empty()) {
        return Answer::No;
    }
    Answer answer = answers.front();
    answers.pop_front();
    return answer;
}

void RecordingHost::status(const std::string& caption) {
    // Recorded before the callback runs, so a callback that looks at captions finds this one at
    // the end.
    captions.push_back(caption);
    if (onStatus) {
        onStatus(caption);
    }
}

void RecordingHost::valueStarted(const std::string& value) {
    current = value;
    // stopRequested() compares this count with stopAfter, so a stop is due when that value starts,
    // not when it ends. The count is not set back between runs: a test that wants a new count
    // takes a new host.
    ++m_started;
}

Result<std::string> TestSession::openDocument(const std::filesystem::path& path) {
    // A failed open returns before m_document is assigned, so a document opened earlier stays
    // open.
    auto opened = SourceDocument::open(path, m_options.threads);
    if (!opened) {
        return opened.error();
    }
    m_document = opened.value();
    return m_document->fileName();
}

std::string TestSession::mailClientCode() const {
    return mail::MailConfig::read(m_options.environment.workingFolder).clientCode;
}

After TestSession::run(RecordingHost& host, RunMode mode) {
    RunRequest request;
    request.document = m_document;
    request.subject = host.subjectText;
    request.body = host.bodyText;
    request.noHeader = host.noHeaderTicked;
    request.mode = mode;
    // Only a manual run names an address; in the other modes the request keeps its default.
    if (mode == RunMode::OneAddress) {
        request.address = host.chosen;
    }
    request.mail = mail::MailConfig::read(m_options.environment.workingFolder);
    request.message = MessageSetup::read(m_options.environment.workingFolder);
    request.outbox = m_options.outbox;
    Result<settings::FollowOnPages> followOn =
        settings::readFollowOnPages(m_options.environment.workingFolder);
    EXPECT_TRUE(followOn.ok()) << (followOn.ok() ? "" : followOn.error().message);
    // When the setting cannot be read, the test has already failed, but the run goes on with the
    // request's default.
    if (followOn) {
        request.followOnPages = *followOn;
    }
    request.strict = m_options.strict;
    RunReport report = runBurst(request, host, m_options.environment);
    // Starts from a blank record, or the count and the list below would add to those of the run
    // before.
    m_last = LastRun{};
    m_last.endedEarly = report.endedEarly();
    m_last.valuesFailed = report.failedCount();
    m_last.savedFiles = report.savedFiles();
    for (const ValueOutcome& value : report.values) {
        ++m_last.valuesProcessed;
        m_last.processedValues.push_back(value.value);
    }
    // Moved only now that the loop has read the values; from here on the report is reached through
    // m_last.
    m_last.report = std::move(report);
    if (!m_last.report.asksClosingQuestion()) {
        return After::Stay;
    }
    return host.question(kClosingQuestion) == Answer::Yes ? After::Exit : After::Reset;
}

After TestSession::process(RecordingHost& host) {
    return run(host, host.manual ? RunMode::OneAddress : RunMode::Automatic);
}

After TestSession::print(RecordingHost& host) {
    // Both fields stay changed on the host, so a later process() with the same host would use this
    // subject.
    host.current = std::string(kPrintValue);
    host.subjectText = "Processing for Printing";
    return run(host, RunMode::Print);
}

std::vector<std::string> TestSession::addressList() {
    // The qualified name is needed: inside the class, plain addressList would find this method and
    // not the free function.
    return m_document ? burst::addressList(*m_document) : std::vector<std::string>{};
}

std::vector<std::string> TestSession::routingValues() {
    return m_document ? burst::routingValues(*m_document) : std::vector<std::string>{};
}

PageIndex TestSession::pageIndex() {
    if (!m_document) {
        return {};
    }
    return scanPages(m_document->words(), [](const std::string&) {}).pageIndex;
}

std::vector<std::string> RecordingHost::boxTexts() const {
    std::vector<std::string> texts;
    for (const Box& box : boxes) {
        texts.push_back(box.text);
    }
    return texts;
}

BurstTest::BurstTest() : m_root(m_temp.path()) {
    // The folders must exist before the cover and the settings file are written into them.
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(logs());
    tessaro::testing::writeCover(work() / "header.pdf", 1);
    setMailClient("");
}

TestOptions BurstTest::options() const {
    TestOptions o;
    o.environment.workingFolder = work();
    o.environment.logFolder = logs();
    // Both clocks stand still, so a test can compare a recorded time with an exact text.
    o.environment.clock = [] { return kRunTime; };
    o.environment.mail.clock = [] { return kRunTime; };
    o.threads = 2;
    return o;
}

void BurstTest::setMailClient(const std::string& code, const std::string& extra) {
    // The extra text follows the Mail line directly: a bare "Sendmail=" line still belongs to
    // [MailClient], while text that opens with "[SMTP]" starts a section of its own.
    tessaro::testing::writeFile(work() / "tso.ini",
                                "[MailClient]\r\nMail=" + code + "\r\n" + extra);
}

void BurstTest::writeInput(const std::vector<PageSpec>& pages, const PdfOptions& pdfOptions) {
    tessaro::testing::writePdf(input(), pages, pdfOptions);
}

std::unique_ptr<TestSession> BurstTest::openSession(std::optional<std::filesystem::path> outbox) {
    TestOptions o = options();
    o.outbox = std::move(outbox);
    auto session = std::make_unique<TestSession>(o);
    Result<std::string> opened = session->openDocument(input());
    // The session is returned even when the open failed, so the caller does not get null, only a
    // session without a document.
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
    // "a\r\nb\r\n" gives "a", moves start to 3, gives "b" and ends at 6, the size. A tail without
    // CR LF fails the test and is dropped.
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
    // The iterator throws when the folder is missing, so freshOutbox() or a run must have made it.
    // Its order is unspecified, hence the sort.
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
        if (name != "header.pdf" && name != "tso.ini" && name != ".tessaro.lock" &&
            name != "runs") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> pageTexts(const std::filesystem::path& pdf) {
    std::vector<std::string> texts;
    Result<std::shared_ptr<pdf::Document>> document = pdf::Document::open(pdf);
    EXPECT_TRUE(document) << document.error().message;
    if (!document) {
        return texts;
    }
    for (int page = 0; page < document.value()->pageCount(); ++page) {
        const pdf::PageWords& words = document.value()->words(page);
        std::string text;
        // Nothing is put between the words: the spaces come with the words themselves, which is
        // why the end of the page needs trimming.
        for (std::size_t word = 0; word < words.size(); ++word) {
            text += words.word(word);
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
            text.pop_back();
        }
        texts.push_back(text);
    }
    return texts;
}

PageSpec taggedPage(const std::string& value, const std::string& marker) {
    return PageSpec{{"xroute: " + value, marker}};
}

const ValueOutcome& outcomeOf(const RunReport& report, const std::string& value) {
    for (const ValueOutcome& outcome : report.values) {
        if (outcome.value == value) {
            return outcome;
        }
    }
    // The function returns a reference, so the blank outcome is static and outlives the call. A
    // found outcome lives only as long as its report.
    ADD_FAILURE() << "no outcome for " << value;
    static const ValueOutcome none;
    return none;
}

}  // namespace tessaro::burst::testing
