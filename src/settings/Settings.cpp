/*
 * Reads and changes the settings file of a working folder. Callers pass the folder, not an open
 * file: a call finds the file, loads it into an IniFile and takes its values from that one copy,
 * with a key's default standing in for what is absent. The two writers change the copy first and
 * save it as their last step, so a return before that leaves the file on disk as it was. Passwords
 * pass through protectPassword and unprotectPassword, with the key store named in the same copy.
 * Failures travel as Result values, except in loadMailSetup, which puts them into a text for the
 * dialog.
 */
#include "settings/Settings.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>

#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "settings/Ini.h"
#include "settings/Password.h"
#include "settings/TextDecode.h"

namespace tessaro::settings {

namespace {

std::string value(const IniFile& ini, const Key& key) {
    return readValue(ini, key.section, key.key, key.defaultValue);
}

// Blanks and letter case do not matter, so " File " means File. Any other text, a mistyped one
// included, means Desktop and raises no error.
KeyStore keyStoreOf(const IniFile& ini) {
    return equalsIgnoreCase(trimSpaces(value(ini, kKeyStore)), "file") ? KeyStore::File
                                                                       : KeyStore::Desktop;
}

bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Whether the file holds a password of any kind, so it must be the user's
// alone.
bool holdsPassword(const IniFile& ini) {
    // The password that opens the files is stored as plain text, so it counts as much as the two
    // that are stored protected. A key that is present with an empty value does not count.
    for (const Key* key : {&kPass, &kProtectPassword, &kOwnerPassword}) {
        const std::optional<std::string> stored = ini.get(key->section, key->key);
        if (stored && !stored->empty()) {
            return true;
        }
    }
    return false;
}

// Whether the value set for the key reads back as it was given: the read
// rule drops blanks at either end and what follows a ';' after a blank, and
// cuts a value to 2047 characters; a line break cannot be stored at all.
bool readsBack(const IniFile& ini, const Key& key, const std::string& given) {
    // The key must already be set in ini: the check parses the text that would be saved and reads
    // the value out of that, so it meets the same rules as a later read from disk.
    return !holdsLineBreak(given) &&
           readValue(IniFile::parse(ini.text()), key.section, key.key, key.defaultValue) == given;
}

// The whole trimmed text must be one finite number, in the form from_chars takes whatever the
// locale: "1e2" gives 100, while "5x", "1,5" and "+5" give nothing.
std::optional<double> parsedNumber(const std::string& text, bool wholeNumber) {
    const std::string trimmed = trimSpaces(text);
    double number = 0;
    const char* end = trimmed.data() + trimmed.size();
    auto [rest, error] = std::from_chars(trimmed.data(), end, number);
    // from_chars accepts "inf" and "nan" as numbers, so the isfinite test is what turns them away.
    // Comparing rest with end refuses text left over after the number.
    if (trimmed.empty() || error != std::errc() || rest != end || !std::isfinite(number)) {
        return std::nullopt;
    }
    // The value decides, not the spelling: "5.0" passes as a whole number, "2.5" does not.
    if (wholeNumber && std::floor(number) != number) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

// With kRetries (default 3, range 0 to 10), "12" gives 10, "-1" gives 0, and "2.5" or "many" gives
// 3. A default that does not parse itself gives way to the low bound, so there is a number in
// every case. The range must have low no greater than high, as std::clamp requires.
double parseNumberSetting(const std::string& text, const Key& key, NumberRange range) {
    std::optional<double> number = parsedNumber(text, range.wholeNumber);
    if (!number) {
        number = parsedNumber(key.defaultValue, range.wholeNumber).value_or(range.low);
    }
    return std::clamp(*number, range.low, range.high);
}

std::filesystem::path settingsPath(const std::filesystem::path& workingFolder) {
    return findEntry(workingFolder, kSettingsFileName);
}

std::string read(const std::filesystem::path& workingFolder, const Key& key) {
    return readValue(settingsPath(workingFolder), key.section, key.key, key.defaultValue);
}

// Loading and looking up are separate steps here, so that a load error reaches the caller before
// any default can take its place.
Result<std::string> readChecked(const std::filesystem::path& workingFolder, const Key& key) {
    Result<IniFile> ini = IniFile::load(settingsPath(workingFolder));
    if (!ini) {
        return ini.error();
    }
    return value(*ini, key);
}

Result<FollowOnPages> readFollowOnPages(const std::filesystem::path& workingFolder) {
    Result<std::string> text = readChecked(workingFolder, kFollowOnPages);
    if (!text) {
        return text.error();
    }
    // From here on this local hides the function value() in the rest of the body.
    const std::string value = trimSpaces(*text);
    if (value.empty() || equalsIgnoreCase(value, "Skip")) {
        return FollowOnPages::Skip;
    }
    if (equalsIgnoreCase(value, "Previous")) {
        return FollowOnPages::Previous;
    }
    return fail(Errc::Invalid,
                "The setting [" + std::string(kFollowOnPages.section) + "] " + kFollowOnPages.key +
                    "=" + visibleForm(value) + " in " + settingsPath(workingFolder).string() +
                    " is not known: it takes Skip (a page without a routing tag "
                    "goes to nobody) or Previous (it goes with the page before it).");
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
    // The password comes first because it is the one value that can fail: without it the caller
    // gets an error and no half-filled settings.
    Result<SecretString> password =
        unprotectPassword(value(*ini, kPass), kEnterAgainInMailSetup, keyStoreOf(*ini));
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
    // The casts to int lose nothing: these ranges ask for whole numbers, and their bounds are
    // whole and at most 10000.
    smtp.maxPerConnection = static_cast<int>(parseNumberSetting(
        value(*ini, kMaxPerConnection), kMaxPerConnection, kMaxPerConnectionRange));
    smtp.retries =
        static_cast<int>(parseNumberSetting(value(*ini, kRetries), kRetries, kRetriesRange));
    smtp.retryWaitSeconds =
        static_cast<int>(parseNumberSetting(value(*ini, kRetryWait), kRetryWait, kRetryWaitRange));
    // The rate stays a double because its range allows fractions: 0.5 is one message in two
    // minutes.
    smtp.ratePerMinute = parseNumberSetting(value(*ini, kRate), kRate, kRateRange);
    smtp.rateWindowSeconds = static_cast<int>(
        parseNumberSetting(value(*ini, kRateWindow), kRateWindow, kRateWindowRange));
    smtp.helo = value(*ini, kHelo);
    return smtp;
}

Result<bool> writeIni(const std::filesystem::path& workingFolder, const std::string& servername,
                      const std::string& userName, const std::string& password,
                      const std::string& sender, const std::string& mailclient,
                      const std::optional<std::string>& sendmailProgram,
                      const std::optional<std::string>& security) {
    // The codes are compared exactly, so "smtp" in small letters returns false before the file is
    // even looked up.
    const bool smtp = mailclient == "SMTP";
    if (!smtp && mailclient != "OL" && mailclient != "OE") {
        return false;
    }
    const std::filesystem::path path = settingsPath(workingFolder);
    // These names share their index with typed below and with keys and values further down. All
    // four arrays must keep the same order, or an error would name the wrong value.
    const std::string what[] = {"mail server", "user name", "password", "sender address"};
    if (smtp) {
        // The password is checked as it was typed, since the protected form made later would no
        // longer show a line break. Under "OL" and "OE" these four are not written, so they are
        // not checked.
        const std::string* typed[] = {&servername, &userName, &password, &sender};
        for (size_t i = 0; i < std::size(typed); ++i) {
            if (holdsLineBreak(*typed[i])) {
                return fail("The " + what[i] + " holds a line break, which " + path.string() +
                            " cannot store. Nothing was saved.");
            }
        }
    }
    // This one is checked under every code, because it is written under every code.
    if (sendmailProgram && holdsLineBreak(*sendmailProgram)) {
        return fail(Errc::Invalid, "The mail program holds a line break, which " + path.string() +
                                       " cannot store. Nothing was saved.");
    }
    // Loading the present file first is what keeps the sections and keys this call does not touch.
    Result<IniFile> ini = IniFile::load(path);
    if (!ini) {
        return fail(ini.error().message + " Nothing was saved.");
    }
    // From here to save() the changes exist in memory only, so the error returns below can still
    // say that nothing was saved.
    ini->set(kMail.section, kMail.key, mailclient);
    if (sendmailProgram) {
        ini->set(kSendmail.section, kSendmail.key, *sendmailProgram);
    }
    if (smtp) {
        std::string stored;
        // An empty password is stored as empty text: it clears the old one and asks for no key, so
        // none is created for it.
        if (!password.empty()) {
            Result<std::string> protectedForm = protectPassword(password, keyStoreOf(*ini));
            if (!protectedForm) {
                return fail(protectedForm.error().message + " Nothing was saved in " +
                            path.string() + ".");
            }
            stored = std::move(*protectedForm);
        }
        // stored stands in the password's place, so the length check and the write both deal with
        // the protected form, which is longer than the typed one.
        const Key* keys[] = {&kMailServer, &kUser, &kPass, &kFrom};
        const std::string* values[] = {&servername, &userName, &stored, &sender};
        for (size_t i = 0; i < std::size(keys); ++i) {
            // The read rule keeps at most 2047 characters: a longer value
            // would come back cut (a protected password unusable).
            if (cutToChars(*values[i], kValueBufferSize - 1).size() != values[i]->size()) {
                return fail("The " + what[i] + " is too long for " + path.string() +
                            " (a value keeps at most " + std::to_string(kValueBufferSize - 1) +
                            " characters). Nothing was saved.");
            }
        }
        // A second loop, so that the values are set once all four have passed the length check.
        for (size_t i = 0; i < std::size(keys); ++i) {
            ini->set(keys[i]->section, keys[i]->key, *values[i]);
        }
        if (security) {
            ini->set(kSecurity.section, kSecurity.key, *security);
        }
    }
    // holdsPassword looks at the copy after the changes. An SMTP password left from earlier still
    // counts when the code is now "OL", so the file stays the user's alone.
    if (Result<void> saved = ini->save(path, holdsPassword(*ini)); !saved) {
        return saved.error();
    }
    return true;
}

Result<ProtectSettings> readProtectSettings(const std::filesystem::path& workingFolder) {
    const std::filesystem::path path = settingsPath(workingFolder);
    Result<IniFile> ini = IniFile::load(path);
    if (!ini) {
        return ini.error();
    }
    // This password is not entered in Mail Setup, so the advice at the end of the error is a
    // different one.
    Result<SecretString> owner = unprotectPassword(
        value(*ini, kOwnerPassword), "Please set the owner password again.", keyStoreOf(*ini));
    if (!owner) {
        return fail("The owner password ([Protect] OwnerPassword) in " + path.string() +
                    " cannot be used. " + owner.error().message);
    }
    ProtectSettings protect;
    protect.passwordTemplate = value(*ini, kProtectPassword);
    // The opening password alone switches protection on; an owner password without it leaves on
    // false.
    protect.on = !protect.passwordTemplate.empty();
    protect.owner = std::move(*owner);
    return protect;
}

Result<void> writeProtectSettings(const std::filesystem::path& workingFolder,
                                  const std::string& passwordTemplate,
                                  const std::string& ownerPassword) {
    const std::filesystem::path path = settingsPath(workingFolder);
    Result<IniFile> ini = IniFile::load(path);
    if (!ini) {
        return fail(ini.error().message + " Nothing was saved.");
    }
    // Stays empty when no owner password is given, which overwrites a stored one with empty text.
    std::string stored;
    if (!ownerPassword.empty()) {
        Result<std::string> protectedForm = protectPassword(ownerPassword, keyStoreOf(*ini));
        if (!protectedForm) {
            return fail(protectedForm.error().message + " Nothing was saved in " + path.string() +
                        ".");
        }
        stored = std::move(*protectedForm);
    }
    // Both values are set before they are checked, because readsBack needs them in the copy. A
    // refusal below drops the copy, and the file keeps its old values.
    ini->set(kProtectPassword.section, kProtectPassword.key, passwordTemplate);
    ini->set(kOwnerPassword.section, kOwnerPassword.key, stored);
    // The template is checked as given, the owner password in its stored form, since that is what
    // a later read must return whole. A template "a;b" passes; "a ;b" is refused, as it would come
    // back as "a".
    const std::pair<const char*, bool> refused[] = {
        {"password that opens the files", !readsBack(*ini, kProtectPassword, passwordTemplate)},
        {"owner password", !readsBack(*ini, kOwnerPassword, stored)},
    };
    // The first value refused gives the message; its text names the value's role and leaves out
    // the value itself.
    for (const auto& [what, cannotStore] : refused) {
        if (cannotStore) {
            return fail(std::string("The ") + what + " cannot be stored in " + path.string() +
                        " as it stands: a value there holds no line break, neither starts nor "
                        "ends with a blank, holds no ';' after a blank and keeps at most " +
                        std::to_string(kValueBufferSize - 1) + " characters. Nothing was saved.");
        }
    }
    return ini->save(path, holdsPassword(*ini));
}

Result<void> checkSendmailProgram(const std::string& program) {
    const std::filesystem::path path(program);
    std::error_code error;
    if (program.empty()) {
        return fail(Errc::Invalid, "No mail program is chosen.");
    }
    if (!path.is_absolute()) {
        return fail(Errc::Invalid,
                    "The mail program " + program + " is not a full path (it must start with /).");
    }
    // status follows symbolic links, so a link to a program passes as the program does. With the
    // error_code it reports trouble in the status instead of throwing.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        return fail(Errc::Invalid, "The mail program " + program + " does not exist.");
    }
    if (!std::filesystem::is_regular_file(status)) {
        return fail(Errc::Invalid, "The mail program " + program + " is not a file.");
    }
    // access asks on behalf of the process's real user. A folder can pass X_OK too, which is why
    // the regular file test above is needed as well.
    if (::access(path.c_str(), X_OK) != 0) {
        return fail(Errc::Invalid, "The mail program " + program + " is not executable.");
    }
    return {};
}

// Returns values whatever goes wrong, so that the dialog can open and the user can put the
// settings right there.
MailSetupValues loadMailSetup(const std::filesystem::path& workingFolder) {
    MailSetupValues values;
    const std::filesystem::path path = settingsPath(workingFolder);
    Result<IniFile> loaded = IniFile::load(path);
    if (!loaded) {
        values.error = loaded.error().message;
    }
    // After a failed load an empty file takes its place, and the lines below fill the boxes with
    // the defaults.
    const IniFile ini = loaded ? std::move(*loaded) : IniFile::parse("");
    const std::string code = value(ini, kMail);
    values.sendmail = value(ini, kSendmail);
    // An unknown code leaves selected empty, so no option is preselected. A missing one reads as
    // the default "OL".
    if (code == "OL" || code == "OE" || code == "SMTP") {
        values.selected = code;
    }
    // The SMTP values whatever the code: the boxes hold them under every
    // option, and saving the SMTP option after another writes them back.
    values.mailServer = value(ini, kMailServer);
    values.user = value(ini, kUser);
    Result<SecretString> password =
        unprotectPassword(value(ini, kPass), kEnterAgainInMailSetup, keyStoreOf(ini));
    // A password that cannot be unprotected costs only its own box; the other values are still
    // filled in.
    if (password) {
        values.password = std::move(*password);
    } else {
        values.error = "The SMTP password in " + path.string() + " cannot be shown. " +
                       password.error().message;
    }
    values.from = value(ini, kFrom);
    values.security = value(ini, kSecurity);
    return values;
}

}  // namespace tessaro::settings
