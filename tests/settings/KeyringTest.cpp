#include <gtest/gtest.h>
// The test unlocks the keyring with its password, as the desktop's login
// does, through the service's own session: that needs the paths API.
#define SECRET_API_SUBJECT_TO_CHANGE
#define SECRET_WITH_UNSTABLE
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TestEnv.h"
#include "settings/Password.h"
#include "settings/Settings.h"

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

// The default keyring of the private session, and its password
// (tests/settings/with-keyring made it with "test").
class DefaultKeyring {
  public:
    DefaultKeyring() {
        m_service = secret_service_get_sync(
            static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                            SECRET_SERVICE_LOAD_COLLECTIONS),
            nullptr, nullptr);
        if (m_service != nullptr) {
            m_collection = secret_collection_for_alias_sync(
                m_service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
        }
    }
    ~DefaultKeyring() {
        if (m_collection != nullptr) {
            g_object_unref(m_collection);
        }
        if (m_service != nullptr) {
            g_object_unref(m_service);
        }
    }
    DefaultKeyring(const DefaultKeyring&) = delete;
    DefaultKeyring& operator=(const DefaultKeyring&) = delete;

    bool lock() {
        GList one{m_collection, nullptr, nullptr};
        return m_collection != nullptr &&
               secret_service_lock_sync(m_service, &one, nullptr, nullptr, nullptr) == 1;
    }
    // Opens it with its password, without a prompt (as the login does).
    bool unlockWithPassword() {
        SecretValue* password = secret_value_new("test", -1, "text/plain");
        GVariant* secret = secret_service_encode_dbus_secret(m_service, password);
        secret_value_unref(password);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(m_service)), "org.freedesktop.secrets",
            "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
            "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(m_collection)),
                          secret),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        const bool unlocked = error == nullptr;
        g_clear_error(&error);
        return unlocked;
    }

  private:
    SecretService* m_service = nullptr;
    SecretCollection* m_collection = nullptr;
};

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

// A locked keyring is not "no key": its prompt is put up (and here, with no
// desktop to show it, fails), nothing new is made, and once the keyring is
// opened the key and every password it protects are as they were.
TEST_F(Keyring, ALockedKeyringIsNeverTakenForNoKeyNorReplaced) {
    const std::string stored = protectPassword("before the lock").value();
    const std::string key = keyringKey();
    DefaultKeyring keyring;
    ASSERT_TRUE(keyring.lock());

    Result<std::string> saved = protectPassword("while locked");
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(contains(saved.error().message, "keyring holds the Tessaro key but is locked"))
        << saved.error().message;
    Result<SecretString> read = unprotectPassword(stored);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(contains(read.error().message, "is locked")) << read.error().message;
    EXPECT_FALSE(contains(read.error().message, "enter the password again"))
        << "the password is fine; the keyring is what needs opening";
    EXPECT_FALSE(std::filesystem::exists(m_keyFile.path())) << "no key file in its place";

    ASSERT_TRUE(keyring.unlockWithPassword());
    EXPECT_EQ(keyringKey(), key);
    EXPECT_EQ(unprotectPassword(stored).value(), "before the lock");
}

// A locked keyring without a Tessaro key gets one only once it is opened:
// while it stays locked nothing is made, in it or in a key file beside it.
TEST_F(Keyring, ALockedKeyringWithoutAKeyGetsNoneAndNoKeyFileWhileLocked) {
    DefaultKeyring keyring;
    ASSERT_TRUE(keyring.lock());
    Result<std::string> saved = protectPassword("while locked");
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(contains(saved.error().message, "Unlock the keyring")) << saved.error().message;
    EXPECT_FALSE(std::filesystem::exists(m_keyFile.path()));
    ASSERT_TRUE(keyring.unlockWithPassword());
    EXPECT_TRUE(keyringKey().empty());
    ASSERT_TRUE(protectPassword("once open").ok());
    EXPECT_FALSE(keyringKey().empty());
}

// [Keys] Store=file keeps the key in the key file although a keyring answers,
// so a machine without a desktop session reads what was saved.
TEST_F(Keyring, StoreFileKeepsTheKeyInTheKeyFile) {
    TempDir home;
    writeFile(home / "tso.ini", "[Keys]\r\nStore=file\r\n");
    Result<bool> written = writeIni(home.path(), "smtp.example.org", "u", "s3cret", "f@x", "SMTP");
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_TRUE(std::filesystem::exists(m_keyFile.path()));
    EXPECT_TRUE(keyringKey().empty()) << "the keyring is not asked";
    Result<SmtpSettings> smtp = readSmtpSettings(home.path());
    ASSERT_TRUE(smtp.ok()) << smtp.error().message;
    EXPECT_EQ(smtp->password, "s3cret");
    EXPECT_TRUE(std::filesystem::exists(m_keyFile.path())) << "nor is the key moved into it";
    EXPECT_EQ(currentKeyPlace(KeyStore::File), KeyPlace::KeyFile);
}

}  // namespace
}  // namespace tessaro::settings
