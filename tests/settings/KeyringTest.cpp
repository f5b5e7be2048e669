#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TestEnv.h"
#include "settings/Password.h"

// These tests run on a private session bus with its own GNOME Keyring
// (tests/settings/with-keyring); each starts with no Tessaro key in it.
namespace tessaro::settings {
namespace {

using namespace testing;

const SecretSchema* schema() {
    static const SecretSchema made = [] {
        SecretSchema s{};
        s.name = "org.tessaro.PasswordKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &made;
}

// The key as the keyring holds it (base64 text), or empty.
std::string keyringKey() {
    gchar* text = secret_password_lookup_sync(schema(), nullptr, nullptr, "purpose",
                                              "smtp-password-key", nullptr);
    std::string out = text != nullptr ? text : "";
    secret_password_free(text);
    return out;
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The stored form of a password protected with the given key, as a run
// without a keyring would have written it into tso.ini.
std::string protectedWith(const std::string& key, const std::string& plain) {
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          reinterpret_cast<const unsigned char*>(key.data()));
    return std::string(kProtectedMarker) + base64(box);
}

std::string randomKey() {
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(key.data(), key.size());
    return key;
}

class Keyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("TESSARO_NO_KEYRING") != nullptr) {
            GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon here";
        }
        ASSERT_EQ(sodium_init() < 0, false);
        secret_password_clear_sync(schema(), nullptr, nullptr, "purpose", "smtp-password-key",
                                   nullptr);
        ASSERT_EQ(currentKeyPlace(), KeyPlace::SecretService);
    }
    // A key file as a session without a keyring leaves it.
    void writeKeyFile(const std::string& key) {
        std::filesystem::create_directories(m_keyFile.path().parent_path());
        writeFile(m_keyFile.path(), key);
    }
    ScopedKeyFile m_keyFile;
};

TEST_F(Keyring, TheKeyIsMadeInTheKeyringAndTheStoredFormIsTheSame) {
    Result<std::string> stored = protectPassword("s3cret!");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_TRUE(isProtected(*stored));
    EXPECT_FALSE(std::filesystem::exists(m_keyFile.path())) << "no key file beside the keyring";
    EXPECT_FALSE(keyringKey().empty());
    Result<SecretString> back = unprotectPassword(*stored);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, "s3cret!");
    const std::string key = keyringKey();
    ASSERT_TRUE(protectPassword("again").ok());
    EXPECT_EQ(keyringKey(), key) << "the key is made once";
}

TEST_F(Keyring, AKeyFileIsMovedIntoTheKeyringAndItsPasswordsStayUsable) {
    const std::string key = randomKey();
    writeKeyFile(key);
    const std::string stored = protectedWith(key, "from the key file");

    Result<SecretString> back = unprotectPassword(stored);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, "from the key file");
    EXPECT_EQ(keyringKey(), base64(key));
    EXPECT_FALSE(std::filesystem::exists(m_keyFile.path())) << "the key lives in one place";

    back = unprotectPassword(stored);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, "from the key file");
    // New passwords use the same key.
    Result<std::string> fresh = protectPassword("new");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(keyringKey(), base64(key));
}

TEST_F(Keyring, SavingMovesTheKeyFileToo) {
    const std::string key = randomKey();
    writeKeyFile(key);
    const std::string old = protectedWith(key, "old");
    ASSERT_TRUE(protectPassword("new").ok());
    EXPECT_EQ(keyringKey(), base64(key));
    EXPECT_FALSE(std::filesystem::exists(m_keyFile.path()));
    EXPECT_EQ(unprotectPassword(old).value(), "old");
}

TEST_F(Keyring, APasswordSavedWhileNoKeyringRanStaysUsableBesideTheKeyringsKey) {
    ASSERT_TRUE(protectPassword("made with the keyring").ok());
    // A session without a keyring made a key file of its own meanwhile.
    const std::string fileKey = randomKey();
    writeKeyFile(fileKey);
    Result<SecretString> back = unprotectPassword(protectedWith(fileKey, "made without"));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, "made without");
    EXPECT_TRUE(std::filesystem::exists(m_keyFile.path()))
        << "the keyring's key stays; the file is still needed for what it protects";
}

TEST_F(Keyring, AValueNoKeyOpensIsAClearError) {
    ASSERT_TRUE(protectPassword("x").ok());
    Result<SecretString> back = unprotectPassword(protectedWith(randomKey(), "topsecret"));
    ASSERT_FALSE(back.ok());
    EXPECT_TRUE(contains(back.error().message, "enter the password again in Mail Setup"));
    EXPECT_FALSE(contains(back.error().message, "topsecret"));
}

}  // namespace
}  // namespace tessaro::settings
