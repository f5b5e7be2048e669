#pragma once

#include <filesystem>
#include <string>

#include "common/Result.h"

namespace tessaro::settings {

// The stored form of a protected password starts with this marker, followed by
// base64 of nonce and ciphertext.
inline constexpr const char* kProtectedMarker = "tessaro-secretbox:";

// The per-user key file: $TESSARO_KEY_FILE, else $XDG_DATA_HOME/tessaro/key,
// else ~/.local/share/tessaro/key.
std::filesystem::path keyFilePath();

bool isProtected(const std::string& stored);
// Encrypts with the per-user key (libsodium secretbox, a fresh nonce each
// time), creating the key file (mode 0600, missing folders 0700) if needed. A
// damaged key file is an error and is never replaced.
Result<std::string> protectPassword(const std::string& plain);
// A plain value is returned as it stands; a protected one is decrypted, and
// one that cannot be (another user's key, damaged text, a missing or damaged
// key file) is an error that asks for the password to be entered again in Mail
// Setup. Reading never creates a key, and no error text holds the password.
Result<std::string> unprotectPassword(const std::string& stored);

}  // namespace tessaro::settings
