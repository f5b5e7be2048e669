#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tessaro::fuzz {

// The readers under test take paths, so each input goes through a file that
// lives for one iteration.
class InputFile {
public:
    InputFile(const uint8_t* data, size_t size, const char* suffix) {
        m_path = std::filesystem::temp_directory_path() /
                 ("tessaro-fuzz-" + std::to_string(::getpid()) + suffix);
        if (std::FILE* f = std::fopen(m_path.c_str(), "wb")) {
            if (size > 0) {
                std::fwrite(data, 1, size, f);
            }
            std::fclose(f);
        }
    }
    ~InputFile() { std::filesystem::remove(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace tessaro::fuzz
