#include "settings/Password.h"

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

constexpr std::string_view kEnterAgain = " Please enter the password again in Mail Setup.";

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

// Creates the missing folders of the path with mode 0700, so the key's folder
// is the user's alone.
Result<void> makePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& piece : folder) {
        partial /= piece;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("Could not create the folder " + partial.string() +
                        " for the password key: " + std::strerror(errno) + ".");
        }
    }
    return {};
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
    if (Result<void> folders = makePrivateFolders(path.parent_path()); !folders) {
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
    if (Result<void> loaded = loadOrCreateKey(key); !loaded) {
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

Result<std::string> unprotectPassword(const std::string& stored) {
    if (!isProtected(stored)) {
        return stored;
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
        return fail("The stored password is damaged (it is not valid protected text)." +
                    std::string(kEnterAgain));
    }
    Key key;
    bool missing = false;
    const std::filesystem::path keyPath = keyFilePath();
    if (Result<void> read = readKey(keyPath, key, missing); !read) {
        return fail(read.error().message + std::string(kEnterAgain));
    }
    if (missing) {
        return fail("The stored password cannot be unprotected: the password key file " +
                    keyPath.string() + " does not exist." + std::string(kEnterAgain));
    }
    const unsigned char* nonce = box.data();
    const size_t cipherSize = boxSize - crypto_secretbox_NONCEBYTES;
    std::string plain(cipherSize - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES, cipherSize, nonce,
                                   key.bytes.data()) != 0) {
        return fail(
            "The stored password cannot be unprotected: it was protected with another user's key "
            "or it is damaged." +
            std::string(kEnterAgain));
    }
    return plain;
}

}  // namespace tessaro::settings
