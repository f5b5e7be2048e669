#pragma once

#include <string>

namespace tessaro {

#if defined(_WIN32)
inline constexpr const char* kPlatformName = "Windows";
#else
inline constexpr const char* kPlatformName = "Linux";
#endif

inline constexpr int kVersionMajor = TESSARO_VERSION_MAJOR;
inline constexpr int kVersionMinor = TESSARO_VERSION_MINOR;
inline constexpr int kVersionRevision = TESSARO_VERSION_PATCH;

// The application title: main window caption and the default title of every
// message box ("Tessaro Version 2.1 For Linux").
inline std::string appTitle() {
    return "Tessaro Version " + std::to_string(kVersionMajor) + "." +
           std::to_string(kVersionMinor) + " For " + kPlatformName;
}

inline constexpr const char* kSupportUrl = "https://tessaro.example.org/support";
inline constexpr const char* kWebAddress = "tessaro.example.org";
inline constexpr const char* kInfoEmail = "info@tessaro.example.org";
inline constexpr const char* kSupportEmail = "support@tessaro.example.org";

}  // namespace tessaro
