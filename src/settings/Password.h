#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/Result.h"
#include "common/Secret.h"

namespace tessaro::settings {

// The stored form of a protected password starts with this marker, followed by
// base64 of nonce and ciphertext.
inline constexpr const char* kProtectedMarker = "tessaro-secretbox:";

// The per-user key file, used when no Secret Service is running:
// $TESSARO_KEY_FILE, else $XDG_DATA_HOME/tessaro/key, else
// ~/.local/share/tessaro/key.
std::filesystem::path keyFilePath();

// Where the per-user key lives. When the desktop's Secret Service (GNOME
// Keyring, KWallet) answers on the session bus, the key is kept there, in the
// default collection; otherwise in the key file. The stored form in tso.ini is
// the same either way. A key file found while the Secret Service answers and
// holds no key yet is moved into it (stored, read back, then the file is
// removed), so passwords protected with it stay usable.
enum class KeyPlace { SecretService, KeyFile };

// Where the settings file says the key is kept ([Keys] Store): Desktop (the
// default) as above; File (Store=file), for a machine that runs without a
// desktop, in the key file only, the Secret Service never asked.
enum class KeyStore { Desktop, File };

// Where protectPassword would keep the key now.
KeyPlace currentKeyPlace(KeyStore store = KeyStore::Desktop);

bool isProtected(const std::string& stored);
// Encrypts with the per-user key (libsodium secretbox, a fresh nonce each
// time), creating the key if needed: in the Secret Service when it answers and
// holds no Tessaro key, else in the key file (mode 0600, missing folders
// 0700). A locked keyring is unlocked through the service's prompt; one that
// stays locked is an error, never a reason for a new key (which would replace
// the locked one once it opens). A damaged key file is an error and is never
// replaced.
Result<std::string> protectPassword(const std::string& plain, KeyStore store = KeyStore::Desktop);
// A plain value is returned as it stands; a protected one is decrypted with
// the Secret Service's key or the key file's, and one that cannot be
// is an error that tells the causes apart: the keyring is locked and stays
// so; no keyring answers in this session and there is no key file (with what
// to do: [Keys] Store=file); no key at all; a key that does not open it
// (another user's, or damaged text). All but the locked keyring end with
// `enterAgain`, what the user does about it (by default: enter the password
// again in Mail Setup). Reading never creates a key (it may move one, as
// above), and no error text holds the password.
inline constexpr std::string_view kEnterAgainInMailSetup =
    "Please enter the password again in Mail Setup.";
Result<SecretString> unprotectPassword(const std::string& stored,
                                       std::string_view enterAgain = kEnterAgainInMailSetup,
                                       KeyStore store = KeyStore::Desktop);

}  // namespace tessaro::settings
