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
// Encrypts with the per-user key, creating the key file (mode 0600) if needed.
Result<std::string> protectPassword(const std::string& plain);
// A plain value is returned as it stands; a protected one is decrypted, and
// one that cannot be (another user's key, damaged text) is an error that asks
// for the password to be entered again in Mail Setup.
Result<std::string> unprotectPassword(const std::string& stored);

}  // namespace tessaro::settings
