#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace tessaro::burst {

// CSV as RFC 4180 writes it: a field holding a comma, a quote, CR or LF is
// quoted, its quotes doubled; lines end in CR LF.
std::string csvLine(const std::vector<std::string>& fields);
// The rows of a CSV text; a quoted field may span lines. An unterminated
// quote is an error.
Result<std::vector<std::vector<std::string>>> parseCsv(std::string_view text);

// The rows of a CSV text that a line end closes. What follows the last one
// (a line cut off by a full disk or a kill, even inside a quoted field) is
// left out, and torn says whether there was any.
std::vector<std::vector<std::string>> parseCompleteCsvRows(std::string_view text, bool* torn);

// The SHA-256 of a file's content, in lower-case hex.
Result<std::string> hashFile(const std::filesystem::path& path);
// The SHA-256 of bytes, in lower-case hex.
std::string sha256Of(std::string_view bytes);

}  // namespace tessaro::burst
