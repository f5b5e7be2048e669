/*
 * Runs bursts with protection on and opens the results with right, wrong and empty passwords. The
 * fixture prepares the key file's path, the settings and five pages; run then builds a request,
 * calls runBurst and keeps what went to stderr, while m_host gathers boxes and captions. From
 * these and the files on disk, expectNowhere checks that no password appears, so it has to come
 * after the run. The last test calls runBurst and resendRun itself, because it needs a run whose
 * mailing fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "BurstFixture.h"
#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "settings/Settings.h"
#include "support/Encrypted.h"

namespace tessaro::burst::testing {
namespace {

using tessaro::testing::inspectEncryption;
using tessaro::testing::readFile;
using tessaro::testing::textOpenedWith;

// The same wording is expected in the value's error, the box, the ledger reply and the record
// file.
constexpr const char* kNoPassword = "no password for this recipient while [Protect] is on";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every file under the folder, with its bytes, but tso.ini.
std::map<std::filesystem::path, std::string> filesUnder(const std::filesystem::path& folder) {
    std::map<std::filesystem::path, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // The settings file is skipped here; the test that stores passwords looks into it
        // separately.
        if (entry.is_regular_file() && entry.path().filename() != "tso.ini") {
            files[entry.path()] = readFile(entry.path());
        }
    }
    return files;
}

// Gives each test a protected-run setup: two recipients with one page, Anna with two pages that
// are not neighbours, and one print page.
class ProtectTest : public BurstTest {
  protected:
    ProtectTest() {
        // The owner password's key, in a file of the test's own.
        ::setenv("TESSARO_KEY_FILE", (m_root / "key").c_str(), 1);
        setMailClient("SMTP");
        writeInput({taggedPage("anna@example.org", "Invoice A1"), taggedPage("print", "Print P1"),
                    taggedPage("bob@example.org", "Invoice B1"),
                    taggedPage("anna@example.org", "Invoice A2"),
                    taggedPage("carol@example.com", "Invoice C1")});
    }
    ~ProtectTest() override { ::unsetenv("TESSARO_KEY_FILE"); }

    // A run into the outbox, so each message and its attachment are written
    // and recorded as a send is; what the run writes to stderr is kept.
    RunReport run(std::optional<Protection> protect, RunMode mode = RunMode::Automatic,
                  const std::string& address = "") {
        // An empty address is enough except in a one-address run, where it picks the recipient.
        Result<std::shared_ptr<SourceDocument>> document = SourceDocument::open(input(), 2);
        EXPECT_TRUE(document) << document.error().message;
        RunRequest request;
        request.document = document.value();
        request.subject = "Your statement";
        request.body = "Please find your statement attached.";
        request.mode = mode;
        request.address = address;
        // Read from the work folder at each call, so settings must be written before run is
        // called.
        request.mail = mail::MailConfig::read(work());
        request.outbox = freshOutbox();
        request.protect = std::move(protect);
        ::testing::internal::CaptureStderr();
        RunReport report = runBurst(request, m_host, options().environment);
        // Holds the output of the latest run only; each call replaces it, whereas m_host goes on
        // collecting.
        m_stderr = ::testing::internal::GetCapturedStderr();
        return report;
    }

    // Checks that no password shows anywhere the run speaks or writes: its
    // boxes, captions, stderr, the log, the ledger, the reports, the outbox.
    void expectNowhere(const std::vector<std::string>& passwords) {
        // Takes in everything below the test's root, and so the work folder, the log, the run
        // records and the outbox.
        std::map<std::filesystem::path, std::string> written = filesUnder(m_root);
        // These two files must be among those searched; otherwise the search could succeed merely
        // because there was nothing to find.
        ASSERT_TRUE(written.count(logs() / "xrouteerrlog.txt"));
        ASSERT_TRUE(written.count(work() / "runs" / std::string(kLedgerFileName)));
        for (const std::string& password : passwords) {
            for (const auto& [path, bytes] : written) {
                EXPECT_FALSE(contains(bytes, password)) << path;
            }
            EXPECT_FALSE(contains(m_stderr, password));
            for (const std::string& text : m_host.boxTexts()) {
                EXPECT_FALSE(contains(text, password)) << text;
            }
            for (const std::string& caption : m_host.captions) {
                EXPECT_FALSE(contains(caption, password)) << caption;
            }
        }
    }

    RecordingHost m_host;
    std::string m_stderr;
};

// Follows three passwords through one run. Anna and Carol each get a file that only their own
// password opens, and Bob, whose password is empty, gets neither file nor mail while the others go
// on.
TEST_F(ProtectTest, EachRecipientsFileOpensWithItsOwnPasswordAndOneWithoutIsNotMailed) {
    const std::map<std::string, std::string> passwords = {
        {"anna@example.org", "anna Pw-7Qx"},
        {"bob@example.org", ""},
        {"carol@example.com", "carol Pw-3Zk"},
    };
    Protection protect;
    // The function is called with the routing value, and an empty result means that there is no
    // password. It refers to the map above, which must therefore outlive the run.
    protect.password = [&passwords](const std::string& value) {
        auto found = passwords.find(value);
        return SecretString(found == passwords.end() ? std::string_view() : found->second);
    };
    const RunReport report = run(protect);
    ASSERT_FALSE(report.endedEarly());

    // In the expected text a form feed ends each page, so Anna's two pages can be seen to share
    // one file in document order.
    struct Mailed {
        const char* value;
        const char* file;
        const char* text;
    } mailed[] = {
        {"anna@example.org", "anna@exampleorg.pdf",
         "xroute: anna@example.org\nInvoice A1\n\n\fxroute: anna@example.org\nInvoice A2\n\n\f"},
        {"carol@example.com", "carol@examplecom.pdf",
         "xroute: carol@example.com\nInvoice C1\n\n\f"},
    };
    Result<Ledger> ledger = Ledger::open(work());
    ASSERT_TRUE(ledger) << ledger.error().message;
    std::optional<LedgerRun> recorded = ledger->run(report.recordFolder.filename().string());
    ASSERT_TRUE(recorded);
    const std::vector<LedgerEntry> entries = ledger->entries(recorded->id);
    // Gives back a blank entry when the value is missing, after noting the failure, so the end
    // iterator is not dereferenced.
    auto entryOf = [&](const std::string& value) {
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const LedgerEntry& entry) { return entry.value == value; });
        EXPECT_NE(found, entries.end()) << value;
        return found == entries.end() ? LedgerEntry{} : *found;
    };
    for (const Mailed& m : mailed) {
        SCOPED_TRACE(m.value);
        const std::string& password = passwords.at(m.value);
        const std::filesystem::path file = work() / m.file;
        EXPECT_EQ(outcomeOf(report, m.value).mail.state, MailState::Written);
        // No password opens it, nor the empty owner password: the owner
        // password is a random one.
        EXPECT_FALSE(inspectEncryption(file, "").opened);
        const tessaro::testing::EncryptionSeen seen = inspectEncryption(file, password);
        ASSERT_TRUE(seen.opened) << seen.error;
        // Revision 6 is the PDF security handler that uses AES-256. The recipient's password
        // grants reading and full-quality printing but no change, and is not accepted as the
        // owner's.
        EXPECT_EQ(seen.revision, 6);
        EXPECT_TRUE(seen.aes256);
        EXPECT_FALSE(seen.ownerPasswordMatched);
        EXPECT_TRUE(seen.printHighResolution);
        EXPECT_FALSE(seen.anyChange);
        EXPECT_EQ(textOpenedWith(file, password), m.text);

        // What is recorded and kept is the encrypted file, as it was mailed.
        const LedgerEntry entry = entryOf(m.value);
        // The hash of the saved file must equal those in the ledger and in the report, so it has
        // to be taken after encryption; a hash of the open document would differ.
        EXPECT_EQ(entry.attachmentSha256, hashFile(file).value());
        EXPECT_EQ(entry.attachmentSha256, outcomeOf(report, m.value).mail.sha256);
        EXPECT_EQ(readFile(entry.attachment), readFile(file));
    }

    // Bob's failure starts at the file: it is not saved for want of a password, and the mail is
    // held back because there is no file, which is why the reason given is NotSaved.
    const ValueOutcome& bob = outcomeOf(report, "bob@example.org");
    ASSERT_TRUE(bob.notSaved.has_value());
    EXPECT_EQ(bob.notSaved->message, kNoPassword);
    EXPECT_EQ(bob.mail.why, NotMailed::NotSaved);
    EXPECT_FALSE(bob.saved());
    // print.pdf is there although the password function has nothing for "print": the rule applies
    // to files that are mailed.
    EXPECT_EQ(outputs(), (std::vector<std::string>{"anna@exampleorg.pdf", "carol@examplecom.pdf",
                                                   "print.pdf"}));
    EXPECT_EQ(outboxFiles(),
              (std::vector<std::string>{"anna@exampleorg.eml", "carol@examplecom.eml"}));
    // Nothing was kept for Bob, so his entry has no attachment path, and the reply tells why.
    EXPECT_FALSE(entryOf("bob@example.org").attachment.size());
    EXPECT_EQ(entryOf("bob@example.org").reply, kNoPassword);
    // One box in all, for Bob; the count is asserted because the text is read by index.
    ASSERT_EQ(m_host.boxes.size(), 1u);
    EXPECT_TRUE(contains(m_host.boxes[0].text, kNoPassword)) << m_host.boxes[0].text;
    EXPECT_TRUE(contains(m_host.boxes[0].text, "No email was sent for \"bob@example.org\"."))
        << m_host.boxes[0].text;
    EXPECT_TRUE(
        contains(readFile(report.recordFolder / std::string(kRecordFileName)), kNoPassword));

    // The print document is not mailed, so it is not encrypted either.
    EXPECT_FALSE(inspectEncryption(work() / "print.pdf", "").encrypted);
    EXPECT_TRUE(inspectEncryption(work() / "print.pdf", "").opened);

    expectNowhere({"anna Pw-7Qx", "carol Pw-3Zk"});
}

// A run of one value builds its file straight to the disk rather than in
// memory ahead of its turn; its protection comes from the settings file.
TEST_F(ProtectTest, TheSettingsPasswordAndOwnerPasswordProtectAOneValueRun) {
    // The passwords go through the settings file and back, so this also covers what writing and
    // reading them does. The first one is for every recipient, the second for the owner.
    ASSERT_TRUE(settings::writeProtectSettings(work(), "Same4All per run", "Owner Kept 9x"));
    Result<settings::ProtectSettings> read = settings::readProtectSettings(work());
    ASSERT_TRUE(read) << read.error().message;
    const RunReport report = run(protectionOf(*read), RunMode::OneAddress, "carol@example.com");
    const ValueOutcome& carol = outcomeOf(report, "carol@example.com");
    ASSERT_TRUE(carol.saved()) << (carol.notSaved ? carol.notSaved->message : "");
    EXPECT_EQ(carol.mail.state, MailState::Written);

    const std::filesystem::path file = work() / "carol@examplecom.pdf";
    EXPECT_FALSE(inspectEncryption(file, "").opened);
    const tessaro::testing::EncryptionSeen user = inspectEncryption(file, "Same4All per run");
    ASSERT_TRUE(user.opened) << user.error;
    EXPECT_EQ(user.revision, 6);
    // Here the owner password was chosen, so it opens the file and is recognised as the owner's,
    // unlike the random one of the run above.
    EXPECT_TRUE(inspectEncryption(file, "Owner Kept 9x").ownerPasswordMatched);
    EXPECT_EQ(textOpenedWith(file, "Same4All per run"),
              "xroute: carol@example.com\nInvoice C1\n\n\f");
    EXPECT_EQ(carol.mail.sha256, hashFile(file).value());

    expectNowhere({"Same4All per run", "Owner Kept 9x"});
    // expectNowhere passes over this file, so the owner password is looked for here: it may not
    // stand in the settings as plain text.
    EXPECT_FALSE(contains(readFile(work() / "tso.ini"), "Owner Kept 9x"));
}

// A resend builds again the files its run never got to: with a password when
// the run had one, and not at all without, so no file goes out open.
TEST_F(ProtectTest, AResendOfAProtectedRunBuildsFilesAgainOnlyWithAPassword) {
    // The mail program named here does not exist, so the first mail fails and the other two are
    // not sent. That leaves the unsent values a resend needs.
    setMailClient("OL", "Sendmail=" + (work() / "no-such-program").string() + "\r\n");
    Protection protect;
    // The value is ignored, so each recipient has the same password.
    protect.password = [](const std::string&) { return SecretString("Pw-for-all 4"); };
    Result<std::shared_ptr<SourceDocument>> document = SourceDocument::open(input(), 2);
    ASSERT_TRUE(document) << document.error().message;
    RunRequest request;
    request.document = document.value();
    request.subject = "Your statement";
    request.mail = mail::MailConfig::read(work());
    request.protect = protect;
    // Called directly and without an outbox, so that the run really tries the mail program.
    const RunReport failed = runBurst(request, m_host, options().environment);
    // The rest of the test builds on exactly this state, so it is asserted.
    ASSERT_EQ(summaryLine(failed), "1 failed, 2 not sent, 1 print document");
    // What the failed run did not keep is built again by a resend.
    std::filesystem::remove(work() / "bob@exampleorg.pdf");

    RecordingHost open;
    // No protection is passed, so Bob's file cannot be built again. He stays NotSent with an
    // explanation, and no unencrypted file appears in its place.
    const RunReport refused =
        resendRun(failed.recordFolder, request.mail, open, options().environment);
    const ValueOutcome& bob = outcomeOf(refused, "bob@example.org");
    EXPECT_EQ(bob.mail.state, MailState::NotSent);
    EXPECT_TRUE(contains(bob.mail.error.message, "opened each file with a password"))
        << bob.mail.error.message;
    EXPECT_FALSE(std::filesystem::exists(work() / "bob@exampleorg.pdf"));

    RecordingHost withPassword;
    // The same record folder serves again, as the refused resend left Bob unsent. With the
    // protection passed along, his file is made anew.
    const RunReport rebuilt = resendRun(failed.recordFolder, request.mail, withPassword,
                                        options().environment, false, protect);
    // Only the saved file is checked: the mail settings still name the missing program, so a
    // successful send is not expected.
    EXPECT_TRUE(outcomeOf(rebuilt, "bob@example.org").saved());
    const std::filesystem::path file = work() / "bob@exampleorg.pdf";
    // The rebuilt file must be as closed as the first one was: the empty password fails and the
    // run's password opens it.
    EXPECT_FALSE(inspectEncryption(file, "").opened);
    EXPECT_TRUE(inspectEncryption(file, "Pw-for-all 4").opened);
}

}  // namespace
}  // namespace tessaro::burst::testing
