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
enum class ServiceAnswer {
    Found,        // the key, read
    Absent,       // the keyring answers and holds no Tessaro key
    Locked,       // it holds one, and stays locked: the prompt was refused or failed
    Unavailable,  // no keyring answers in this session
};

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

// Owns a GObject reference, a GList of them or a GHashTable.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GListUnref {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct GHashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// Reads the item's secret into the key. A secret that is not a key is an error.
Result<ServiceAnswer> keyOfItem(SecretItem* item, Key& key) {
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(secret_item_get_secret(item),
                                                                      &secret_value_unref);
    if (!value) {
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &error)) {
            g_clear_error(&error);
            return ServiceAnswer::Locked;
        }
        value.reset(secret_item_get_secret(item));
    }
    const char* text = value ? secret_value_get_text(value.get()) : nullptr;
    size_t size = 0;
    if (text == nullptr ||
        sodium_base642bin(key.bytes.data(), key.bytes.size(), text, std::strlen(text), nullptr,
                          &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        size != key.bytes.size()) {
        return fail(Errc::Unreadable,
                    "The password key in the desktop's keyring (Secret Service item \"" +
                        std::string(kServiceLabel) + "\") is damaged.");
    }
    return ServiceAnswer::Found;
}

// Looks the key up in the Secret Service. A locked item is unlocked through
// the service's prompt (the desktop asks for the keyring's password); an item
// that stays locked is Locked, never Absent, so no new key takes its place.
// No session bus, or no service on it: Unavailable.
Result<ServiceAnswer> lookupServiceKey(Key& key) {
    GError* error = nullptr;
    std::unique_ptr<SecretService, GObjectUnref> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        g_clear_error(&error);
        return ServiceAnswer::Unavailable;
    }
    std::unique_ptr<GHashTable, GHashTableUnref> attributes(
        secret_attributes_build(keySchema(), kPurposeAttribute, kPurpose, nullptr));
    // Locked items are found too: their attributes can be read without the
    // keyring's password.
    std::unique_ptr<GList, GListUnref> items(secret_service_search_sync(
        service.get(), keySchema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &error));
    if (error != nullptr) {
        // The service is on the bus but does not answer the search.
        g_clear_error(&error);
        return ServiceAnswer::Unavailable;
    }
    if (!items) {
        return ServiceAnswer::Absent;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
        GList one{item, nullptr, nullptr};
        GList* unlocked = nullptr;
        secret_service_unlock_sync(service.get(), &one, nullptr, &unlocked, &error);
        g_clear_error(&error);
        const bool opened = unlocked != nullptr;
        g_list_free_full(unlocked, g_object_unref);
        if (!opened) {
            return ServiceAnswer::Locked;
        }
        secret_item_refresh(item);
        if (secret_item_get_locked(item)) {
            return ServiceAnswer::Locked;
        }
    }
    return keyOfItem(item, key);
}

// Stores the key in the Secret Service's default collection; false when the
// service refuses (a locked collection whose prompt was refused).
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

constexpr const char* kKeyringLocked =
    "the desktop's keyring holds the Tessaro key but is locked, and it was not unlocked. Unlock "
    "the keyring (log in to the desktop, or open it in the desktop's password manager) and try "
    "again";

// The key for protecting a password, made where it belongs when there is none.
Result<void> keyForProtecting(Key& key, KeyStore store) {
    if (store == KeyStore::File) {
        return loadOrCreateKey(key);
    }
    Result<ServiceAnswer> service = lookupServiceKey(key);
    if (!service) {
        return service.error();
    }
    switch (*service) {
        case ServiceAnswer::Found:
            return {};
        case ServiceAnswer::Locked:
            // A new key would replace the locked one once the keyring opens,
            // and every password it protects would be lost.
            return fail(Errc::Unreadable,
                        "The password cannot be protected: " + std::string(kKeyringLocked) + ".");
        case ServiceAnswer::Unavailable:
            return loadOrCreateKey(key);
        case ServiceAnswer::Absent:
            break;
    }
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
    if (!storeServiceKey(key)) {
        return fail(Errc::Unwritable,
                    "The password cannot be protected: the desktop's keyring did not store the "
                    "new Tessaro key (it is locked, or its prompt was refused). Unlock the "
                    "keyring and try again.");
    }
    return {};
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

Result<std::string> protectPassword(const std::string& plain, KeyStore store) {
    if (Result<void> ready = initSodium(); !ready) {
        return ready.error();
    }
    Key key;
    if (Result<void> loaded = keyForProtecting(key, store); !loaded) {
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

KeyPlace currentKeyPlace(KeyStore store) {
    if (store == KeyStore::File) {
        return KeyPlace::KeyFile;
    }
    Key key;
    Result<ServiceAnswer> service = lookupServiceKey(key);
    return service && *service != ServiceAnswer::Unavailable ? KeyPlace::SecretService
                                                             : KeyPlace::KeyFile;
}

Result<SecretString> unprotectPassword(const std::string& stored, std::string_view enterAgain,
                                       KeyStore store) {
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
    Result<ServiceAnswer> service = store == KeyStore::File
                                        ? Result<ServiceAnswer>(ServiceAnswer::Unavailable)
                                        : lookupServiceKey(serviceKey);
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
    const std::string cannot = "The stored password cannot be unprotected: ";
    if (!serviceHasKey) {
        if (!service) {
            return fail(Errc::Unreadable, service.error().message + again);
        }
        if (*service == ServiceAnswer::Locked) {
            // Entering the password again would not help: the key is there.
            return fail(Errc::Unreadable, cannot + kKeyringLocked + ".");
        }
        if (!read) {
            return fail(Errc::Unreadable, read.error().message + again);
        }
        if (missing && *service == ServiceAnswer::Unavailable && store != KeyStore::File) {
            return fail(Errc::NotFound,
                        cannot +
                            "no keyring answers in this session (as under cron or ssh, without "
                            "the desktop's session bus), and there is no password key file " +
                            keyPath.string() +
                            ". A key kept in the desktop's keyring is reached only from the "
                            "desktop's session. On a machine that runs without a desktop, set "
                            "[Keys] Store=file in tso.ini, so the key is kept in the key file." +
                            again);
        }
        if (missing) {
            const std::string keyring = *service == ServiceAnswer::Absent
                                            ? " and the desktop's keyring holds no Tessaro key"
                                            : "";
            return fail(Errc::NotFound, cannot + "the password key file " + keyPath.string() +
                                            " does not exist" + keyring + "." + again);
        }
    }
    return fail(Errc::Unreadable, cannot +
                                      "the key does not open it: it was protected with another "
                                      "user's key or it is damaged." +
                                      again);
}

}  // namespace tessaro::settings
