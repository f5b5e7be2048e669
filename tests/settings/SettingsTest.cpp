/*
 * Checks reading and writing of the mail setup in tso.ini, and the reading of the follow-on pages
 * rule. The tests call writeIni, then look at the raw text, its mode, and what readIni,
 * readSmtpSettings and loadMailSetup make of it. A code that is not known gives a result of false,
 * while a value or file that cannot be written gives an error; in both cases the earlier text has
 * to stay. The fixture supplies the directory and the key that passwords are protected with.
 */
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "settings/Password.h"
#include "support/TempDir.h"

namespace tessaro::settings {
namespace {

using namespace testing;
class SettingsFile : public ::testing::Test {
  protected:
    std::filesystem::path ini() const { return m_home / "tso.ini"; }
    // Returns the text from the header up to the line break before the next header, or "" if the
    // header is not there. For the last section find gives npos, and the huge count that results
    // is cut by substr to the end of the text. The header has to match in case.
    std::string section(const std::string& name) const {
        const std::string text = readFile(ini());
        const size_t start = text.find("[" + name + "]");
        return start == std::string::npos ? ""
                                          : text.substr(start, text.find("\n[", start) - start);
    }

    ScopedKeyFile m_key;
    TempDir m_dir;
    // Has to stay below m_dir: members are initialised in the order they are declared, and this
    // one copies its path.
    std::filesystem::path m_home = m_dir.path();
};

// A missing file, section or key gives the default "OL", but a key that is present with no value
// gives "". The code is not checked here: "smtp" comes back as written, and loadMailSetup is what
// turns it down.
TEST_F(SettingsFile, ReadIniByTheReadRule) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* code;
    } cases[] = {
        {"no file", std::nullopt, "OL"},
        {"no section", "[SMTP]\nMail=OE\n", "OL"},
        {"no key", "[MailClient]\nSendmail=/x\n", "OL"},
        {"empty value", "[MailClient]\nMail=\n", ""},
        {"lower case kept as written", "[MailClient]\nMail=smtp\n", "smtp"},
        {"blanks around the value", "[MAILCLIENT]\r\n mail = OE \r\n", "OE"},
        {"SMTP", "[MailClient]\nMail=SMTP\n", "SMTP"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(ini());
        if (c.file) {
            writeFile(ini(), *c.file);
        }
        EXPECT_EQ(readIni(m_home), c.code) << c.name;
    }
}

// Missing and empty both mean Skip, but a mistyped value is an error and does not fall back to
// Skip. In the refused rows the rule column is not looked at.
TEST_F(SettingsFile, FollowOnPagesIsSkipOrPreviousAndAnythingElseIsRefused) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        FollowOnPages rule;
        const char* refused;  // what the refusal quotes; nullptr when the value is taken
    } cases[] = {
        {"no file", std::nullopt, FollowOnPages::Skip, nullptr},
        {"no key", "[Burst]\nOther=1\n", FollowOnPages::Skip, nullptr},
        {"empty value", "[Burst]\nFollowOnPages=\n", FollowOnPages::Skip, nullptr},
        {"Skip", "[Burst]\nFollowOnPages=Skip\n", FollowOnPages::Skip, nullptr},
        {"any case and blanks", "[BURST]\r\n followonpages = previous \r\n",
         FollowOnPages::Previous, nullptr},
        {"in another section", "[SMTP]\nFollowOnPages=Previous\n", FollowOnPages::Skip, nullptr},
        {"mistyped", "[Burst]\nFollowOnPages=Previos\n", FollowOnPages::Skip,
         "[Burst] FollowOnPages=Previos"},
        {"a number", "[Burst]\nFollowOnPages=1\n", FollowOnPages::Skip, "[Burst] FollowOnPages=1"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to each failure below, so the checks need not repeat it.
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ini());
        if (c.file) {
            writeFile(ini(), *c.file);
        }
        Result<FollowOnPages> rule = readFollowOnPages(m_home);
        if (c.refused == nullptr) {
            ASSERT_TRUE(rule.ok()) << rule.error().message;
            EXPECT_EQ(*rule, c.rule);
            continue;
        }
        ASSERT_FALSE(rule.ok());
        EXPECT_TRUE(contains(rule.error().message, c.refused)) << rule.error().message;
        EXPECT_TRUE(contains(rule.error().message, ini().string())) << rule.error().message;
    }
}

// On a file system that tells case apart, writing to the lower-case name would leave two files,
// and which one is read would be unclear.
TEST_F(SettingsFile, FileNameMatchedWithoutCase) {
    writeFile(m_home / "TSO.INI", "[MailClient]\nMail=OE\n");
    EXPECT_EQ(readIni(m_home), "OE");
    EXPECT_TRUE(writeIni(m_home, "", "", "", "", "SMTP").value());
    EXPECT_FALSE(std::filesystem::exists(ini())) << "the existing file is written, not a new one";
    EXPECT_EQ(readIni(m_home), "SMTP");
}

TEST_F(SettingsFile, WriteSmtpInOrderWithThePasswordProtected) {
    Result<bool> written =
        writeIni(m_home, "mail.example.org:587", "anna", "s3cret pass", "anna@example.org", "SMTP");
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_TRUE(*written);

    const std::string text = readFile(ini());
    EXPECT_FALSE(contains(text, "s3cret")) << text;
    const std::string marker = std::string("pass=") + kProtectedMarker;
    ASSERT_TRUE(contains(text, marker)) << text;
    const size_t passStart = text.find(marker);
    // Skips the 5 characters of "pass=" and takes the rest of the line. The nonce makes this text
    // different on each run, so the expected file has to be built from the value found in it.
    const std::string stored =
        text.substr(passStart + 5, text.find('\n', passStart) - passStart - 5);
    EXPECT_EQ(
        text,
        "[MailClient]\nMail=SMTP\n\n[SMTP]\nMailServer=mail.example.org:587\nuser=anna\npass=" +
            stored + "\nfrom=anna@example.org\n");
    EXPECT_EQ(fileMode(ini()), 0600u);

    Result<SmtpSettings> smtp = readSmtpSettings(m_home);
    ASSERT_TRUE(smtp.ok()) << smtp.error().message;
    EXPECT_EQ(smtp->mailServer, "mail.example.org:587");
    EXPECT_EQ(smtp->user, "anna");
    EXPECT_EQ(smtp->password, "s3cret pass");
    EXPECT_EQ(smtp->from, "anna@example.org");
}

TEST_F(SettingsFile, OlAndOeLeaveSmtpAsItWas) {
    ASSERT_TRUE(writeIni(m_home, "smtp.example.org", "u", "pw", "f@example.org", "SMTP").ok());
    const std::string smtpBefore = section("SMTP");
    for (const char* code : {"OE", "OL"}) {
        Result<bool> written = writeIni(m_home, "other", "other", "other", "other", code);
        ASSERT_TRUE(written.ok() && *written) << code;
        EXPECT_EQ(readIni(m_home), code);
        // Compares the protected password as text. Protecting the same password again would give a
        // new nonce and so other text, so equality shows that the section was not rewritten at
        // all.
        EXPECT_EQ(section("SMTP"), smtpBefore) << code;
        EXPECT_EQ(fileMode(ini()), 0600u) << "the file still holds the password";
    }
}

// The code has to match exactly: other case or a trailing blank makes it unknown. That is no
// error, so the result is ok and holds false, and no file is made.
TEST_F(SettingsFile, UnknownCodeWritesNothing) {
    for (const char* code : {"", "smtp", "Ol", "SMTP "}) {
        Result<bool> written = writeIni(m_home, "s", "u", "p", "f", code);
        ASSERT_TRUE(written.ok()) << code;
        EXPECT_FALSE(*written) << code;
        EXPECT_FALSE(std::filesystem::exists(ini())) << code;
    }
    writeFile(ini(), "; mine\n[MailClient]\nMail=OE\n");
    EXPECT_FALSE(writeIni(m_home, "s", "u", "p", "f", "").value());
    EXPECT_EQ(readFile(ini()), "; mine\n[MailClient]\nMail=OE\n");
}

TEST_F(SettingsFile, EmptyBoxesWriteAllFourKeys) {
    writeFile(ini(),
              "[MailClient]\nMail=OE\n[SMTP]\nMailServer=old\nuser=old\npass=old\nfrom=old\n");
    ASSERT_TRUE(writeIni(m_home, "", "", "", "", "SMTP").value());
    // An empty password is stored as an empty value without a marker. Both sections exist already,
    // so they are changed in place and no blank line is put between them, unlike in a new file.
    EXPECT_EQ(readFile(ini()),
              "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=\nuser=\npass=\nfrom=\n");
    Result<SmtpSettings> smtp = readSmtpSettings(m_home);
    ASSERT_TRUE(smtp.ok());
    EXPECT_EQ(smtp->mailServer + smtp->user + smtp->password.str() + smtp->from, "");
    EXPECT_FALSE(std::filesystem::exists(m_key.path())) << "no key is needed for no password";
}

TEST_F(SettingsFile, PlainPasswordIsUsedAndProtectedOnTheNextSave) {
    writeFile(ini(),
              "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=m\nuser=u\npass=by hand\nfrom=f\n"
              "cafile=/etc/ca.pem\nsecurity=none\n");
    Result<SmtpSettings> smtp = readSmtpSettings(m_home);
    ASSERT_TRUE(smtp.ok());
    EXPECT_EQ(smtp->password, "by hand");
    EXPECT_EQ(smtp->caFile, "/etc/ca.pem");
    EXPECT_EQ(smtp->security, "none");

    // No security is passed here, which leaves the key in the file as it was; compare the save
    // with kSecurityStartTls in MailSetupValues.
    ASSERT_TRUE(
        writeIni(m_home, smtp->mailServer, smtp->user, smtp->password, smtp->from, "SMTP").value());
    EXPECT_FALSE(contains(readFile(ini()), "by hand"));
    EXPECT_TRUE(contains(readFile(ini()), "security=none")) << "other keys are kept";
    EXPECT_EQ(readSmtpSettings(m_home).value().password, "by hand");
}

TEST_F(SettingsFile, PasswordThatCannotBeUnprotectedIsAnError) {
    ASSERT_TRUE(writeIni(m_home, "m", "u", "topsecret", "f", "SMTP").value());
    // Replaces the fixture's key for the rest of the test, so the password saved above can no
    // longer be opened.
    ScopedKeyFile otherUser;
    ASSERT_TRUE(protectPassword("x").ok());  // the other user has a key of their own

    Result<SmtpSettings> smtp = readSmtpSettings(m_home);
    ASSERT_FALSE(smtp.ok());
    EXPECT_TRUE(contains(smtp.error().message, ini().string())) << smtp.error().message;
    EXPECT_TRUE(contains(smtp.error().message, "enter the password again in Mail Setup"));
    EXPECT_FALSE(contains(smtp.error().message, "topsecret"));

    // Where readSmtpSettings fails as a whole, loadMailSetup still fills in what it can read,
    // leaves the password empty and puts the reason in error, so the user can see the other values
    // and type the password again.
    MailSetupValues setup = loadMailSetup(m_home);
    EXPECT_EQ(setup.selected, "SMTP");
    EXPECT_EQ(setup.mailServer, "m");
    EXPECT_EQ(setup.password, "");
    EXPECT_TRUE(contains(setup.error, "enter the password again in Mail Setup")) << setup.error;
}

TEST_F(SettingsFile, LineBreakInAValueIsRefused) {
    writeFile(ini(), "[MailClient]\nMail=OL\n");
    // Written as it is, the first server value would end its own line and add a second
    // [MailClient] section with Mail=OE. A lone carriage return is refused as well, and a refused
    // password must not appear in the message.
    for (const auto& [server, password] :
         {std::pair<std::string, std::string>{"m\n[MailClient]\nMail=OE", "p"},
          std::pair<std::string, std::string>{"m", "pa\rss"}}) {
        Result<bool> written = writeIni(m_home, server, "u", password, "f", "SMTP");
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(contains(written.error().message, "line break"));
        EXPECT_FALSE(contains(written.error().message, "pa\rss"));
        EXPECT_EQ(readFile(ini()), "[MailClient]\nMail=OL\n");
    }
}

TEST_F(SettingsFile, ValueTooLongToReadBackIsRefused) {
    writeFile(ini(), "[MailClient]\nMail=OL\n");
    const std::string longest(2047, 's');
    ASSERT_TRUE(writeIni(m_home, longest, "u", "", "f", "SMTP").value());
    EXPECT_EQ(readSmtpSettings(m_home).value().mailServer, longest);

    const std::string before = readFile(ini());
    // One character more than the longest value that reads back: 2047 is saved and comes back
    // whole, 2048 is refused instead of being cut on reading.
    Result<bool> server = writeIni(m_home, longest + "s", "u", "", "f", "SMTP");
    ASSERT_FALSE(server.ok());
    EXPECT_TRUE(contains(server.error().message, "mail server is too long"));
    // A password of 1500 characters fits, but its protected form does not.
    Result<bool> password = writeIni(m_home, "m", "u", std::string(1500, 'p'), "f", "SMTP");
    // With nonce and tag the password is 1540 bytes, which base64 turns into 2056 characters, over
    // the limit even before the marker is added.
    ASSERT_FALSE(password.ok());
    EXPECT_TRUE(contains(password.error().message, "password is too long"));
    EXPECT_EQ(readFile(ini()), before);
}

TEST_F(SettingsFile, LinkedFileIsWrittenThrough) {
    std::filesystem::create_directory(m_home / "real");
    writeFile(m_home / "real" / "tso.ini", "[MailClient]\nMail=OL\n");
    // The target is relative, so it is resolved from the link's own directory. A save that renamed
    // a new file over the link would leave the real file with the old code and the link gone.
    std::filesystem::create_symlink("real/tso.ini", ini());
    ASSERT_TRUE(writeIni(m_home, "", "", "", "", "OE").value());
    EXPECT_TRUE(std::filesystem::is_symlink(ini()));
    EXPECT_EQ(readFile(m_home / "real" / "tso.ini"), "[MailClient]\nMail=OE\n");
}

TEST_F(SettingsFile, FailedWriteIsAnErrorNamingTheFile) {
    // The home directory itself is missing, and the save has to report that, naming the file it
    // meant to write.
    const auto missingHome = m_home / "missing";
    Result<bool> written = writeIni(missingHome, "", "", "", "", "OL");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(contains(written.error().message, (missingHome / "tso.ini").string()))
        << written.error().message;

    // A directory now has the name of the ini file, so the path exists but cannot be written as a
    // file.
    std::filesystem::create_directory(ini());
    written = writeIni(m_home, "", "", "", "", "OE");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(contains(written.error().message, ini().string())) << written.error().message;
}

TEST_F(SettingsFile, KeyThatCannotBeMadeStopsTheSave) {
    writeFile(ini(), "[MailClient]\nMail=OL\n");
    // /dev/null is not a directory, so nothing can be made below it, not even by root; file
    // permissions would not stop root. The key is needed before the ini can be written, so the old
    // text has to remain.
    testing::ScopedEnv unusable("TESSARO_KEY_FILE", "/dev/null/tessaro/key");
    Result<bool> written = writeIni(m_home, "m", "u", "pw", "f", "SMTP");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(contains(written.error().message, "/dev/null/tessaro")) << written.error().message;
    EXPECT_EQ(readFile(ini()), "[MailClient]\nMail=OL\n") << "nothing is saved";
}

TEST_F(SettingsFile, MailSetupValues) {
    // selected is a known code in its exact spelling or "": both an empty code and "smtp" select
    // nothing, while a missing file selects "OL". The stored SMTP values are loaded whichever code
    // is selected.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* selected;
        const char* server;
        const char* password;
    } cases[] = {
        {"no file", std::nullopt, "OL", "", ""},
        {"OE keeps the stored SMTP values",
         "[MailClient]\nMail=OE\n[SMTP]\nMailServer=m\npass=plain\n", "OE", "m", "plain"},
        {"SMTP with keys missing", "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=m\n", "SMTP", "m",
         ""},
        {"SMTP with a plain password", "[MailClient]\nMail=SMTP\n[SMTP]\npass=plain\n", "SMTP", "",
         "plain"},
        {"empty code", "[MailClient]\nMail=\n[SMTP]\nMailServer=m\n", "", "m", ""},
        {"code in lower case", "[MailClient]\nMail=smtp\n[SMTP]\nMailServer=m\n", "", "m", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(ini());
        if (c.file) {
            writeFile(ini(), *c.file);
        }
        const MailSetupValues setup = loadMailSetup(m_home);
        EXPECT_EQ(setup.selected, c.selected) << c.name;
        EXPECT_EQ(setup.mailServer, c.server) << c.name;
        EXPECT_EQ(setup.password, c.password) << c.name;
        EXPECT_EQ(setup.error, "") << c.name;
    }

    // The last argument is the security to store; it has to come back through both loadMailSetup
    // and readSmtpSettings.
    ASSERT_TRUE(writeIni(m_home, "m:587", "u", "pw", "f@example.org", "SMTP", std::nullopt,
                         std::string(kSecurityStartTls))
                    .value());
    MailSetupValues setup = loadMailSetup(m_home);
    EXPECT_EQ(setup.selected, "SMTP");
    EXPECT_EQ(setup.mailServer, "m:587");
    EXPECT_EQ(setup.user, "u");
    EXPECT_EQ(setup.password, "pw") << "the box gets the unprotected password";
    EXPECT_EQ(setup.from, "f@example.org");
    EXPECT_EQ(setup.security, "starttls");
    EXPECT_EQ(readSmtpSettings(m_home).value().security, "starttls");

    // Saving another code leaves [SMTP], security included, as it was.
    ASSERT_TRUE(
        writeIni(m_home, "", "", "", "", "OE", std::nullopt, std::string(kSecurityNone)).value());
    setup = loadMailSetup(m_home);
    EXPECT_EQ(setup.selected, "OE");
    // The empty boxes and kSecurityNone passed with "OE" must not get into the file, so choosing
    // SMTP again later finds the old server, password and security.
    EXPECT_EQ(setup.mailServer, "m:587");
    EXPECT_EQ(setup.password, "pw");
    EXPECT_EQ(setup.security, "starttls");
}

}  // namespace
}  // namespace tessaro::settings
