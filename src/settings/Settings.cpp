#include "settings/Settings.h"

#include "common/WorkingFolder.h"
#include "settings/Ini.h"
#include "settings/Password.h"

namespace tessaro::settings {

namespace {

std::string value(const IniFile& ini, const Key& key) {
    return readValue(ini, key.section, key.key, key.defaultValue);
}

bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

std::filesystem::path settingsPath(const std::filesystem::path& workingFolder) {
    return findEntry(workingFolder, kSettingsFileName);
}

std::string read(const std::filesystem::path& workingFolder, const Key& key) {
    return readValue(settingsPath(workingFolder), key.section, key.key, key.defaultValue);
}

std::string readIni(const std::filesystem::path& workingFolder) {
    return read(workingFolder, kMail);
}

Result<SmtpSettings> readSmtpSettings(const std::filesystem::path& workingFolder) {
    const std::filesystem::path path = settingsPath(workingFolder);
    Result<IniFile> ini = IniFile::load(path);
    if (!ini) {
        return ini.error();
    }
    Result<std::string> password = unprotectPassword(value(*ini, kPass));
    if (!password) {
        return fail("The SMTP password in " + path.string() + " cannot be used. " +
                    password.error().message);
    }
    SmtpSettings smtp;
    smtp.mailServer = value(*ini, kMailServer);
    smtp.user = value(*ini, kUser);
    smtp.password = std::move(*password);
    smtp.from = value(*ini, kFrom);
    smtp.caFile = value(*ini, kCaFile);
    smtp.security = value(*ini, kSecurity);
    return smtp;
}

Result<bool> writeIni(const std::filesystem::path& workingFolder, const std::string& servername,
                      const std::string& userName, const std::string& password,
                      const std::string& sender, const std::string& mailclient) {
    const bool smtp = mailclient == "SMTP";
    if (!smtp && mailclient != "OL" && mailclient != "OE") {
        return false;
    }
    const std::filesystem::path path = settingsPath(workingFolder);
    if (smtp) {
        const struct {
            const std::string& text;
            const char* what;
        } fields[] = {{servername, "mail server"},
                      {userName, "user name"},
                      {password, "password"},
                      {sender, "sender address"}};
        for (const auto& field : fields) {
            if (holdsLineBreak(field.text)) {
                return fail("The " + std::string(field.what) + " holds a line break, which " +
                            path.string() + " cannot store. Nothing was saved.");
            }
        }
    }
    Result<IniFile> ini = IniFile::load(path);
    if (!ini) {
        return fail(ini.error().message + " Nothing was saved.");
    }
    ini->set(kMail.section, kMail.key, mailclient);
    if (smtp) {
        std::string stored;
        if (!password.empty()) {
            Result<std::string> protectedForm = protectPassword(password);
            if (!protectedForm) {
                return fail(protectedForm.error().message + " Nothing was saved in " +
                            path.string() + ".");
            }
            stored = std::move(*protectedForm);
        }
        ini->set(kMailServer.section, kMailServer.key, servername);
        ini->set(kUser.section, kUser.key, userName);
        ini->set(kPass.section, kPass.key, stored);
        ini->set(kFrom.section, kFrom.key, sender);
    }
    const std::optional<std::string> pass = ini->get(kPass.section, kPass.key);
    if (Result<void> saved = ini->save(path, pass && !pass->empty()); !saved) {
        return saved.error();
    }
    return true;
}

MailSetupValues loadMailSetup(const std::filesystem::path& workingFolder) {
    MailSetupValues values;
    const std::filesystem::path path = settingsPath(workingFolder);
    Result<IniFile> loaded = IniFile::load(path);
    if (!loaded) {
        values.error = loaded.error().message;
    }
    const IniFile ini = loaded ? std::move(*loaded) : IniFile::parse("");
    const std::string code = value(ini, kMail);
    if (code == "OL" || code == "OE") {
        values.selected = code;
    } else if (code == "SMTP") {
        values.selected = code;
        values.mailServer = value(ini, kMailServer);
        values.user = value(ini, kUser);
        Result<std::string> password = unprotectPassword(value(ini, kPass));
        if (password) {
            values.password = std::move(*password);
        } else {
            values.error = "The SMTP password in " + path.string() + " cannot be shown. " +
                           password.error().message;
        }
        values.from = value(ini, kFrom);
    }
    return values;
}

}  // namespace tessaro::settings
