#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace tessaro {

// How an atomic write treats a file that already exists at the path.
enum class ExistingFile {
    Replace,  // the new content replaces it in one rename
    Keep,     // the existing file wins and the write reports AlreadyExists
};

enum class WriteOutcome { Written, AlreadyExists };

// Writes the bytes to a temporary file in the same folder, flushes it to disk
// and then moves it into place, so readers see the old file or the new one and
// never a partial one. The new file gets the given permission bits, or without
// them 0666 under the process's umask. A failure
// is an error naming the path and the cause; no temporary file is left behind.
Result<WriteOutcome> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                         std::optional<unsigned> mode, ExistingFile existing,
                                         std::string_view what);

// Reads a whole file. Sets missing when it does not exist (and returns the
// empty text); any other failure is an error naming the path and the cause.
Result<std::string> readWholeFile(const std::filesystem::path& path, std::string_view what,
                                  bool& missing);

}  // namespace tessaro
