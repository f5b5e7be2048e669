/*
 * Checks that protectPassword and unprotectPassword undo each other, and that a stored value or
 * key which cannot be used gives an error without the password in it. The first save under a
 * ScopedKeyFile makes the key at its path and later calls find it there, so the failure tests save
 * once, then change the key or the stored text and read again. The last test sets the environment
 * itself and checks which path keyFilePath chooses.
 */
#include "settings/Password.h"

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "support/TempDir.h"

namespace tessaro::settings {
namespace {

using namespace testing;
constexpr const char* kEnterAgain = "enter the password again in Mail Setup";

TEST(Password, RoundTrip) {
    ScopedKeyFile key;
    for (const std::string& plain : {std::string(""), std::string("pw"),
                                     std::string("p\xC3\xA4ss w=rd;[x]"), std::string(3000, 'z')}) {
        Result<std::string> stored = protectPassword(plain);
        ASSERT_TRUE(stored.ok()) << stored.error().message;
        EXPECT_TRUE(isProtected(*stored));
        EXPECT_EQ(stored->find_first_of("\r\n"), std::string::npos) << "one INI line";
        // The empty string is found in any text, and two letters such as "pw" can turn up in
        // base64 by chance, so only the longer values are searched for.
        if (plain.size() > 2) {
            EXPECT_FALSE(contains(*stored, plain));
        }
        Result<SecretString> back = unprotectPassword(*stored);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, plain);
        // Has to be asked while back is still in scope and holds the password. The empty value
        // expects no hold and comes first, before this test has read back any other password.
        EXPECT_EQ(coreDumpsHeldOff(), !plain.empty()) << "no core dump while a password is held";
    }
    // Two equal results would mean one nonce used twice under the same key, which lets the two
    // stored values be compared with each other.
    EXPECT_NE(protectPassword("same").value(), protectPassword("same").value())
        << "a fresh nonce each time";
}

TEST(Password, KeyFileIsPrivate) {
    ScopedKeyFile key;
    // The tests' session bus leads nowhere, as on a machine without a keyring.
    EXPECT_EQ(currentKeyPlace(), KeyPlace::KeyFile);
    ASSERT_FALSE(std::filesystem::exists(key.path()));
    ASSERT_TRUE(protectPassword("pw").ok());
    EXPECT_EQ(fileMode(key.path()), 0600u);
    EXPECT_EQ(fileMode(key.path().parent_path()), 0700u);
    EXPECT_EQ(fileMode(key.path().parent_path().parent_path()), 0700u);
    // The file holds the raw secretbox key of 32 bytes; the same key as base64 text would take 44.
    EXPECT_EQ(std::filesystem::file_size(key.path()), 32u);

    const std::string keyBytes = readFile(key.path());
    ASSERT_TRUE(protectPassword("again").ok());
    EXPECT_EQ(readFile(key.path()), keyBytes) << "the key is made once";
}

TEST(Password, PlainValueStandsAsItIs) {
    ScopedKeyFile key;
    for (const char* plain : {"", "hunter2", "tessaro-secretbox", "TESSARO-SECRETBOX:abc"}) {
        EXPECT_FALSE(isProtected(plain)) << plain;
        Result<SecretString> back = unprotectPassword(plain);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, plain);
    }
    EXPECT_FALSE(std::filesystem::exists(key.path())) << "no key is needed for a plain value";
}

TEST(Password, AnotherUsersKeyIsAClearError) {
    std::string stored;
    {
        ScopedKeyFile mine;
        stored = protectPassword("topsecret").value();
    }
    ScopedKeyFile theirs;
    // Gives the second key file a key of its own, so that the read below fails on a wrong key and
    // not on a missing one.
    ASSERT_TRUE(protectPassword("theirs").ok());
    Result<SecretString> back = unprotectPassword(stored);
    ASSERT_FALSE(back.ok());
    EXPECT_TRUE(contains(back.error().message, kEnterAgain)) << back.error().message;
    EXPECT_TRUE(contains(back.error().message, "another user's key"));
    EXPECT_FALSE(contains(back.error().message, "topsecret"));
}

TEST(Password, DamagedValueIsAClearError) {
    ScopedKeyFile key;
    const std::string stored = protectPassword("topsecret").value();
    const std::string marker = kProtectedMarker;
    std::string flipped = stored;
    // Choosing between 'A' and 'B' makes sure the character really changes. Characters 28 to 31 of
    // the base64 carry bytes 21 to 23, so the change falls in the 24-byte nonce and the
    // authentication has to fail.
    flipped[marker.size() + 30] = flipped[marker.size() + 30] == 'A' ? 'B' : 'A';
    // The values fail at different stages. "QUJD" decodes to 3 bytes, while nonce and tag alone
    // take 40. The 49 bytes stored for "topsecret" make 68 characters; cut to 60 they are still
    // valid base64 for 45 bytes, so only the authentication can refuse them.
    const std::string damaged[] = {
        marker,
        marker + "!!!not base64!!!",
        marker + "QUJD",                      // valid base64, far too short
        stored.substr(0, stored.size() - 8),  // cut
        flipped,                              // one character changed
        stored + "AAAA",                      // extra bytes
        stored.substr(0, marker.size() + 20) + "\n" + stored.substr(marker.size() + 20),
    };
    for (const std::string& value : damaged) {
        Result<SecretString> back = unprotectPassword(value);
        ASSERT_FALSE(back.ok()) << value;
        EXPECT_TRUE(contains(back.error().message, kEnterAgain)) << back.error().message;
        EXPECT_FALSE(contains(back.error().message, "topsecret"));
    }
}

TEST(Password, MissingOrDamagedKeyFile) {
    ScopedKeyFile key;
    const std::string stored = protectPassword("topsecret").value();

    std::filesystem::remove(key.path());
    Result<SecretString> missing = unprotectPassword(stored);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(contains(missing.error().message, key.path().string())) << missing.error().message;
    EXPECT_TRUE(contains(missing.error().message, kEnterAgain));
    EXPECT_FALSE(std::filesystem::exists(key.path())) << "reading never makes a key";

    writeFile(key.path(), "short");
    Result<SecretString> damaged = unprotectPassword(stored);
    ASSERT_FALSE(damaged.ok());
    EXPECT_TRUE(contains(damaged.error().message, "damaged")) << damaged.error().message;
    // Saving has to fail too: a new key in place of this one would leave the values stored under
    // the old key unreadable for good.
    Result<std::string> protect = protectPassword("new");
    ASSERT_FALSE(protect.ok());
    EXPECT_EQ(readFile(key.path()), "short") << "a damaged key is never replaced silently";
}

// Without a keyring in the session (no session bus here, as under cron),
// a missing key file is told apart by where the key is kept.
TEST(Password, AMissingKeyWithoutAKeyringSaysWhatAHeadlessMachineDoes) {
    ScopedKeyFile key;
    const std::string stored = protectPassword("topsecret").value();
    std::filesystem::remove(key.path());
    // Each row also names a text that must be absent, so the advice for one key store cannot slip
    // into the message for the other.
    struct Case {
        KeyStore store;
        const char* says;
        const char* notSaid;
    } cases[] = {
        {KeyStore::Desktop, "no keyring answers in this session", "does not exist"},
        {KeyStore::File, "does not exist", "keyring"},
    };
    for (const Case& c : cases) {
        Result<SecretString> back = unprotectPassword(stored, kEnterAgainInMailSetup, c.store);
        ASSERT_FALSE(back.ok());
        const std::string& message = back.error().message;
        EXPECT_TRUE(contains(message, c.says)) << message;
        EXPECT_FALSE(contains(message, c.notSaid)) << message;
        EXPECT_TRUE(contains(message, key.path().string())) << message;
        EXPECT_TRUE(contains(message, kEnterAgain)) << message;
    }
    EXPECT_TRUE(contains(unprotectPassword(stored).error().message, "[Keys] Store=file"));
}

// An explicit key file wins, then an absolute XDG_DATA_HOME, then HOME. With no key file set and
// XDG_DATA_HOME at "rel", the relative path is passed over and the result is under
// /home/anna/.local/share. A nullopt stands for an unset variable, "" for one set to nothing.
TEST(Password, KeyFilePathResolution) {
    struct Case {
        const char* name;
        std::optional<std::string> keyFile;
        std::optional<std::string> dataHome;
        std::string expected;
    } cases[] = {
        {"explicit key file", "/tmp/k/key", "/data", "/tmp/k/key"},
        {"XDG data home", std::nullopt, "/data", "/data/tessaro/key"},
        {"empty variables are unset", "", "", "/home/anna/.local/share/tessaro/key"},
        {"relative XDG data home ignored", std::nullopt, "rel",
         "/home/anna/.local/share/tessaro/key"},
        {"home", std::nullopt, std::nullopt, "/home/anna/.local/share/tessaro/key"},
    };
    ScopedEnv home("HOME", "/home/anna");
    for (const Case& c : cases) {
        ScopedEnv keyFile("TESSARO_KEY_FILE", c.keyFile);
        ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(keyFilePath(), std::filesystem::path(c.expected)) << c.name;
    }
}

}  // namespace
}  // namespace tessaro::settings
