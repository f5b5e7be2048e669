#include <cstdint>

#include "FuzzFile.h"
#include "settings/Templates.h"

// Reads arbitrary bytes as a template file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessaro::fuzz::InputFile file(data, size, ".txt");
    auto loaded = tessaro::settings::LoadTemplate(file.path());
    if (loaded.ok() && loaded->subject.find('\n') != std::string::npos) {
        // A line feed never reaches the subject: it ends the line.
        __builtin_trap();
    }
    return 0;
}
