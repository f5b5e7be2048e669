#include "TestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace tessaro::settings::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str()); old != nullptr) {
        m_old = old;
    }
    if (value) {
        ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedKeyFile::ScopedKeyFile()
    : m_path(m_dir.path() / "data" / "tessaro" / "key"),
      m_env("TESSARO_KEY_FILE", m_path.string()) {}

unsigned fileMode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<unsigned>(st.st_mode & 07777);
}

namespace {

// No test of this binary may reach the user's real key file: until a test
// names its own, the key file points below /dev/null, where nothing can be
// created.
class NoRealKeyFile : public ::testing::Environment {
  public:
    void SetUp() override { ::setenv("TESSARO_KEY_FILE", "/dev/null/tessaro/key", 1); }
};

[[maybe_unused]] ::testing::Environment* const kNoRealKeyFile =
    ::testing::AddGlobalTestEnvironment(new NoRealKeyFile);

}  // namespace

}  // namespace tessaro::settings::testing
