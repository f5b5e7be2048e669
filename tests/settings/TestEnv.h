#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/TempDir.h"

namespace tessaro::settings::testing {

using tessaro::testing::readFile;
using tessaro::testing::TempDir;
using tessaro::testing::writeFile;

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Sets (or, with nullopt, unsets) an environment variable for the life of the
// object and restores the old value afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A password key file of its own in a fresh temporary folder (not yet created),
// named by TESSARO_KEY_FILE while the object lives.
class ScopedKeyFile {
  public:
    ScopedKeyFile();
    const std::filesystem::path& path() const { return m_path; }

  private:
    tessaro::testing::TempDir m_dir;
    std::filesystem::path m_path;
    ScopedEnv m_env;
};

// The permission bits of a file.
unsigned fileMode(const std::filesystem::path& path);

}  // namespace tessaro::settings::testing
