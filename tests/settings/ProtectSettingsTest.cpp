/*
 * Checks how the [Protect] section of tso.ini is written and read back: the password that opens
 * the files is stored as given, the owner password in protected form. Each test gets its own
 * directory and key file from the fixture, prepares or saves an ini there, then reads it through
 * readProtectSettings or looks at its text and mode. Refused saves are checked against the earlier
 * text, which has to stay unchanged.
 */
#include <gtest/gtest.h>

#include "TestEnv.h"
#include "settings/Password.h"
#include "settings/Settings.h"

namespace tessaro::settings {
namespace {

using namespace testing;

class ProtectSettingsTest : public ::testing::Test {
  protected:
    std::filesystem::path ini() const { return m_dir.path() / "tso.ini"; }
    const std::filesystem::path& home() const { return m_dir.path(); }

    // What a test protects can be read back under this key until the test declares another
    // ScopedKeyFile, which then takes its place.
    ScopedKeyFile m_key;
    TempDir m_dir;
};

TEST_F(ProtectSettingsTest, TheOwnerPasswordRoundTripsProtectedAndNeverClear) {
    writeFile(ini(), "; kept\n[MailClient]\nMail=OL\n");
    // Blanks, ';' and a line break are the owner's to choose: the stored form
    // holds none of them.
    const std::string owner = " owner ;5ecret\n";
    Result<void> written = writeProtectSettings(home(), "open {sesame}", owner);
    ASSERT_TRUE(written) << written.error().message;

    const std::string text = readFile(ini());
    EXPECT_FALSE(contains(text, "5ecret")) << text;
    const std::string marker = std::string("OwnerPassword=") + kProtectedMarker;
    ASSERT_TRUE(contains(text, marker)) << text;
    EXPECT_TRUE(contains(text, "; kept\n[MailClient]\nMail=OL\n")) << text;
    EXPECT_TRUE(contains(text, "[Protect]\nPassword=open {sesame}\nOwnerPassword=")) << text;
    EXPECT_EQ(fileMode(ini()), 0600u);

    Result<ProtectSettings> read = readProtectSettings(home());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(read->on);
    EXPECT_EQ(read->passwordTemplate, "open {sesame}");
    // The leading blank and the final line break survive because they are inside the protected
    // text; written plainly, neither would come back from an INI line.
    EXPECT_EQ(read->owner, owner);

    ASSERT_TRUE(writeProtectSettings(home(), "open {sesame}", ""));
    EXPECT_TRUE(contains(readFile(ini()), "OwnerPassword=\n"));
    read = readProtectSettings(home());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->on);
    EXPECT_TRUE(read->owner.empty()) << "each file gets a random owner password";
}

TEST_F(ProtectSettingsTest, ProtectionIsOnWhenThePasswordIsNotEmpty) {
    // Only the password decides whether protection is on: the row with an owner password alone
    // stays off. Section and key names match in any case, blanks around a value are dropped but
    // those inside "per run" stay, and a missing owner password reads as empty.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool on;
        const char* password;
        const char* owner;
    } cases[] = {
        {"no file", std::nullopt, false, "", ""},
        {"no section", "[SMTP]\nPassword=x\n", false, "", ""},
        {"empty password", "[Protect]\nPassword=\nOwnerPassword=own\n", false, "", "own"},
        {"blanks around the values", "[protect]\r\n password = per run \r\n", true, "per run", ""},
        {"an owner password written by hand", "[Protect]\nPassword=p\nOwnerPassword=by hand\n",
         true, "p", "by hand"},
    };
    for (const Case& c : cases) {
        // Takes away the previous row's file, so that a row without one really reads an empty
        // home.
        std::filesystem::remove(ini());
        if (c.file) {
            writeFile(ini(), *c.file);
        }
        Result<ProtectSettings> read = readProtectSettings(home());
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(read->on, c.on) << c.name;
        EXPECT_EQ(read->passwordTemplate, c.password) << c.name;
        EXPECT_EQ(read->owner, c.owner) << c.name;
    }
}

TEST_F(ProtectSettingsTest, AnOwnerPasswordThatCannotBeUnprotectedIsAnErrorNamingTheKey) {
    ASSERT_TRUE(writeProtectSettings(home(), "p", "topsecret"));
    // From here on the key in use is no longer the one the owner password was just protected with,
    // as when another user opens the same ini.
    ScopedKeyFile otherUser;
    ASSERT_TRUE(protectPassword("x").ok());  // the other user has a key of their own

    Result<ProtectSettings> read = readProtectSettings(home());
    ASSERT_FALSE(read);
    const std::string& message = read.error().message;
    EXPECT_TRUE(contains(message, ini().string())) << message;
    EXPECT_TRUE(contains(message, "[Protect] OwnerPassword")) << message;
    EXPECT_TRUE(contains(message, "set the owner password again")) << message;
    EXPECT_FALSE(contains(message, "Mail Setup")) << message;
    EXPECT_FALSE(contains(message, "topsecret")) << message;
}

// The password is stored as given, so whatever the INI reader would trim, cut or split is refused
// before the file is touched. The owner password fails on its stored length: 1500 characters plus
// 40 bytes of nonce and tag are 1540 bytes, or 2056 characters of base64, already past the 2047
// that can be read back.
TEST_F(ProtectSettingsTest, AValueThatWouldNotReadBackAsGivenIsRefusedAndNothingIsWritten) {
    const std::string before = "[Protect]\nPassword=old\n";
    struct Case {
        const char* name;
        std::string password;
        std::string owner;
        const char* what;
    } cases[] = {
        {"line break", "two\nlines", "", "password that opens the files"},
        {"leading blank", " lead", "", "password that opens the files"},
        {"trailing blank", "trail\t", "", "password that opens the files"},
        {"comment", "a ;b", "", "password that opens the files"},
        {"too long", std::string(2048, 'p'), "", "password that opens the files"},
        {"owner too long once protected", "p", std::string(1500, 'o'), "owner password"},
    };
    for (const Case& c : cases) {
        writeFile(ini(), before);
        Result<void> written = writeProtectSettings(home(), c.password, c.owner);
        ASSERT_FALSE(written) << c.name;
        const std::string& message = written.error().message;
        EXPECT_TRUE(contains(message, std::string("The ") + c.what)) << c.name << ": " << message;
        EXPECT_TRUE(contains(message, ini().string())) << c.name;
        EXPECT_TRUE(contains(message, "Nothing was saved.")) << c.name;
        EXPECT_EQ(readFile(ini()), before) << c.name;
    }
}

TEST_F(ProtectSettingsTest, AnySaveMakesAFileHoldingAProtectPasswordPrivate) {
    // Either key alone is enough to make the file private, and the owner password counts even when
    // it was written by hand.
    for (const char* held : {"Password=per run\n", "OwnerPassword=by hand\n"}) {
        writeFile(ini(), std::string("[Protect]\n") + held);
        // Sets an open mode whatever the umask gave the new file; otherwise a umask of 077 would
        // let the check pass without the save doing anything.
        std::filesystem::permissions(ini(), std::filesystem::perms(0644));
        // A mail setup with no SMTP password of its own.
        ASSERT_TRUE(writeIni(home(), "", "", "", "", "OL").value());
        EXPECT_EQ(fileMode(ini()), 0600u) << held;
    }
}

}  // namespace
}  // namespace tessaro::settings
