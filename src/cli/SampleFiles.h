#pragma once

#include <string>
#include <string_view>

namespace tessaro::cli {

// What init puts into a new working folder.

// A one-page PDF (US Letter) that says it is the sample cover and how to
// replace it.
std::string sampleCoverPdf();
// Templates/Default.txt: a SUBJECT: line and a short body.
std::string sampleDefaultTemplate();
// tso.ini with every setting explained in comments and no mail channel set,
// so nothing is mailed before the mail is set up.
std::string sampleSettingsFile();

}  // namespace tessaro::cli
