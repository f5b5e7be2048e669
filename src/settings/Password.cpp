#include "settings/Password.h"

#include <libsecret/secret.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/FileIo.h"

namespace tessaro::settings {

namespace {

// The key in memory, wiped when it goes.
struct Key {
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

Result<void> initSodium() {
    if (sodium_init() < 0) {
        return fail("The password protection library (libsodium) could not be initialised.");
    }
    return {};
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return ".";
}

// Loads the key file into key. Sets missing when there is no key file.
Result<void> readKey(const std::filesystem::path& path, Key& key, bool& missing) {
    missing = false;
    Result<std::string> bytes = readWholeFile(path, "password key file");
    if (!bytes && bytes.error().code == Errc::NotFound) {
        missing = true;
        return {};
    }
    if (!bytes) {
        return bytes.error();
    }
    const bool rightSize = bytes->size() == key.bytes.size();
    if (rightSize) {
        std::memcpy(key.bytes.data(), bytes->data(), key.bytes.size());
    }
    sodium_memzero(bytes->data(), bytes->size());
    if (!rightSize) {
        return fail("The password key file " + path.string() + " is damaged (it holds " +
                    std::to_string(bytes->size()) + " bytes instead of " +
                    std::to_string(key.bytes.size()) + ").");
    }
    return {};
}

Result<void> loadOrCreateKey(Key& key) {
    const std::filesystem::path path = keyFilePath();
    bool missing = false;
    if (Result<void> read = readKey(path, key, missing); !read || !missing) {
        return read;
    }
    if (Result<void> folders = makePrivateFolders(path.parent_path(), "password key"); !folders) {
        return folders;
    }
    randombytes_buf(key.bytes.data(), key.bytes.size());
    Result<WriteOutcome> written = writeFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()),
        0600, ExistingFile::Keep, "password key file");
    if (!written) {
        return written.error();
    }
    if (*written == WriteOutcome::AlreadyExists) {
        // Another process made the key first: use that one.
        Result<void> read = readKey(path, key, missing);
        if (read && missing) {
            return fail("The password key file " + path.string() + " vanished while it was made.");
        }
        return read;
    }
    return {};
}

// What the Secret Service said about the key.
enum class ServiceAnswer { Found, Absent, Unavailable };

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "smtp-password-key";
constexpr const char* kServiceLabel = "Tessaro: the key that protects the SMTP password";

const SecretSchema* keySchema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.tessaro.PasswordKey";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

// Looks the key up in the Secret Service. No session bus, no service on it,
// a locked collection the user does not open: Unavailable. A stored key that
// is not a key is an error.
Result<ServiceAnswer> lookupServiceKey(Key& key) {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(keySchema(), nullptr, &error, kPurposeAttribute,
                                              kPurpose, nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return ServiceAnswer::Unavailable;
    }
    if (text == nullptr) {
        return ServiceAnswer::Absent;
    }
    size_t size = 0;
    const int decoded =
        sodium_base642bin(key.bytes.data(), key.bytes.size(), text, std::strlen(text), nullptr,
                          &size, nullptr, sodium_base64_VARIANT_ORIGINAL);
    secret_password_free(text);
    if (decoded != 0 || size != key.bytes.size()) {
        return fail(Errc::Unreadable,
                    "The password key in the desktop's keyring (Secret Service item \"" +
                        std::string(kServiceLabel) + "\") is damaged.");
    }
    return ServiceAnswer::Found;
}

// Stores the key in the Secret Service's default collection; false when the
// service refuses (a locked collection, a cancelled prompt).
bool storeServiceKey(const Key& key) {
    SecretString encoded = SecretString::ofSize(
        sodium_base64_ENCODED_LEN(crypto_secretbox_KEYBYTES, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(encoded.data(), encoded.size(), key.bytes.data(), key.bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        keySchema(), SECRET_COLLECTION_DEFAULT, kServiceLabel, encoded.c_str(), nullptr, &error,
        kPurposeAttribute, kPurpose, nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return stored != FALSE;
}

// Moves the key file's key into the Secret Service: the file goes only once
// the service gives back the same key. Any failure leaves the file in place.
void moveKeyFileIntoService(const Key& fileKey, const std::filesystem::path& path) {
    if (!storeServiceKey(fileKey)) {
        return;
    }
    Key back;
    Result<ServiceAnswer> answer = lookupServiceKey(back);
    if (answer && *answer == ServiceAnswer::Found &&
        sodium_memcmp(back.bytes.data(), fileKey.bytes.data(), back.bytes.size()) == 0) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

// The key for protecting a password, made where it belongs when there is none.
Result<void> keyForProtecting(Key& key) {
    Result<ServiceAnswer> service = lookupServiceKey(key);
    if (!service) {
        return service.error();
    }
    if (*service == ServiceAnswer::Found) {
        return {};
    }
    if (*service == ServiceAnswer::Absent) {
        const std::filesystem::path path = keyFilePath();
        bool missing = false;
        if (Result<void> read = readKey(path, key, missing); !read) {
            return read;
        }
        if (!missing) {
            moveKeyFileIntoService(key, path);
            return {};
        }
        randombytes_buf(key.bytes.data(), key.bytes.size());
        if (storeServiceKey(key)) {
            return {};
        }
    }
    return loadOrCreateKey(key);
}

// Opens the box with the key; nullopt-like empty result when it does not fit.
bool openBox(const unsigned char* box, size_t boxSize, const Key& key, SecretString& plain) {
    const unsigned char* nonce = box;
    const size_t cipherSize = boxSize - crypto_secretbox_NONCEBYTES;
    plain = SecretString::ofSize(cipherSize - crypto_secretbox_MACBYTES);
    // An empty password still needs a place to write to.
    unsigned char none = 0;
    unsigned char* out = plain.empty() ? &none : reinterpret_cast<unsigned char*>(plain.data());
    if (crypto_secretbox_open_easy(out, nonce + crypto_secretbox_NONCEBYTES, cipherSize, nonce,
                                   key.bytes.data()) != 0) {
        plain.wipe();
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path keyFilePath() {
    if (const char* env = std::getenv("TESSARO_KEY_FILE"); env != nullptr && *env != '\0') {
        return std::filesystem::path(env);
    }
    // The XDG base directory rules ignore a relative XDG_DATA_HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        return std::filesystem::path(data) / "tessaro" / "key";
    }
    return std::filesystem::path(homeFolder()) / ".local" / "share" / "tessaro" / "key";
}

bool isProtected(const std::string& stored) {
    return std::string_view(stored).substr(0, std::strlen(kProtectedMarker)) == kProtectedMarker;
}

Result<std::string> protectPassword(const std::string& plain) {
    if (Result<void> ready = initSodium(); !ready) {
        return ready.error();
    }
    Key key;
    if (Result<void> loaded = keyForProtecting(key); !loaded) {
        return fail(loaded.error().message + " The password cannot be stored protected.");
    }
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key.bytes.data());
    std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return std::string(kProtectedMarker) + encoded;
}

KeyPlace currentKeyPlace() {
    Key key;
    Result<ServiceAnswer> service = lookupServiceKey(key);
    return service && *service != ServiceAnswer::Unavailable ? KeyPlace::SecretService
                                                             : KeyPlace::KeyFile;
}

Result<SecretString> unprotectPassword(const std::string& stored, std::string_view enterAgain) {
    const std::string again = " " + std::string(enterAgain);
    if (!isProtected(stored)) {
        return SecretString(std::string_view(stored));
    }
    if (Result<void> ready = initSodium(); !ready) {
        return ready.error();
    }
    const std::string_view encoded = std::string_view(stored).substr(std::strlen(kProtectedMarker));
    std::vector<unsigned char> box(encoded.size() + 1);  // never empty: data() is passed on
    size_t boxSize = 0;
    const char* end = nullptr;
    if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &boxSize,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != encoded.data() + encoded.size() ||
        boxSize < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return fail(Errc::Unreadable,
                    "The stored password is damaged (it is not valid protected text)." + again);
    }
    SecretString plain;
    Key serviceKey;
    Result<ServiceAnswer> service = lookupServiceKey(serviceKey);
    const bool serviceHasKey = service && *service == ServiceAnswer::Found;
    if (serviceHasKey && openBox(box.data(), boxSize, serviceKey, plain)) {
        return plain;
    }
    // The key file: where the key lives without a Secret Service, and where a
    // key made before one ran still is.
    Key fileKey;
    bool missing = false;
    const std::filesystem::path keyPath = keyFilePath();
    Result<void> read = readKey(keyPath, fileKey, missing);
    if (read && !missing && openBox(box.data(), boxSize, fileKey, plain)) {
        if (service && *service == ServiceAnswer::Absent) {
            moveKeyFileIntoService(fileKey, keyPath);
        }
        return plain;
    }
    if (!serviceHasKey) {
        if (!service) {
            return fail(Errc::Unreadable, service.error().message + again);
        }
        if (!read) {
            return fail(Errc::Unreadable, read.error().message + again);
        }
        if (missing) {
            const std::string keyring = *service == ServiceAnswer::Absent
                                            ? " and the desktop's keyring holds no Tessaro key"
                                            : "";
            return fail(Errc::NotFound,
                        "The stored password cannot be unprotected: the password key file " +
                            keyPath.string() + " does not exist" + keyring + "." + again);
        }
    }
    return fail(
        Errc::Unreadable,
        "The stored password cannot be unprotected: it was protected with another user's key "
        "or it is damaged." +
            again);
}

}  // namespace tessaro::settings
