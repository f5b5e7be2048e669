/*
 * Feeds each fuzzer input to the settings reader both from memory and through a temporary file,
 * and traps when a value it has set doesn't survive being written out and parsed again.
 */
#include <cstdint>
#include <string>

#include "FuzzFile.h"
#include "settings/Ini.h"

// Parses arbitrary bytes as a settings file, reads values back and rewrites it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    tessaro::settings::IniFile ini = tessaro::settings::IniFile::parse(bytes);
    (void)ini.get("MailClient", "Mail");
    (void)ini.get("SMTP", "pass");
    ini.set("SMTP", "MailServer", "localhost");
    ini.set("New", "key", "value");
    tessaro::settings::IniFile again = tessaro::settings::IniFile::parse(ini.text());
    // This must hold whatever the input was, even if it already had that section or key.
    if (again.get("SMTP", "MailServer").value_or("") != "localhost") {
        __builtin_trap();
    }
    tessaro::fuzz::InputFile file(data, size, ".ini");
    (void)tessaro::settings::readValue(file.path(), "MailClient", "Mail", "OL");
    return 0;
}
