#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/Result.h"
#include "common/Secret.h"

namespace tessaro::settings {

// Every section, key and default of the settings file, in one table.
struct Key {
    const char* section;
    const char* key;
    const char* defaultValue;
};
inline constexpr Key kMail{"MailClient", "Mail", "OL"};
inline constexpr Key kSendmail{"MailClient", "Sendmail", "/usr/sbin/sendmail"};
inline constexpr Key kMailServer{"SMTP", "MailServer", ""};
inline constexpr Key kUser{"SMTP", "user", ""};
inline constexpr Key kPass{"SMTP", "pass", ""};
inline constexpr Key kFrom{"SMTP", "from", ""};
inline constexpr Key kCaFile{"SMTP", "cafile", ""};
// How the SMTP channel protects the connection: "none" (no TLS needed, a
// password may go over a plain connection), "starttls" or empty (STARTTLS,
// required before a password is sent to another computer), "tls" (TLS from
// the start, which MailServer says with smtps:// or port 465). Mail Setup
// writes the server's port into MailServer as host:port.
inline constexpr Key kSecurity{"SMTP", "security", ""};
inline constexpr const char* kSecurityNone = "none";
inline constexpr const char* kSecurityStartTls = "starttls";
inline constexpr const char* kSecurityTls = "tls";
// How the SMTP channel paces a run: messages per connection, tries after a
// temporary refusal, the first wait between tries (seconds, doubled each
// time), and messages per minute (0: no limit).
inline constexpr Key kMaxPerConnection{"SMTP", "MaxPerConnection", "100"};
inline constexpr Key kRetries{"SMTP", "Retries", "3"};
inline constexpr Key kRetryWait{"SMTP", "RetryWait", "5"};
inline constexpr Key kRate{"SMTP", "Rate", "0"};
// The least wait, in seconds, after a server says the sender is sending too much.
inline constexpr Key kRateWindow{"SMTP", "RateWindow", "60"};
// The name the client gives in EHLO; empty: the host's fully qualified name,
// else the sender's domain.
inline constexpr Key kHelo{"SMTP", "Helo", ""};

// The bounds a number setting is held to.
struct NumberRange {
    double low;
    double high;
    bool wholeNumber;
};
inline constexpr NumberRange kMaxPerConnectionRange{1, 10000, true};
inline constexpr NumberRange kRetriesRange{0, 10, true};
inline constexpr NumberRange kRetryWaitRange{1, 600, true};
inline constexpr NumberRange kRateRange{0, 6000, false};
inline constexpr NumberRange kRateWindowRange{1, 3600, true};

// A number setting read from its text: blanks around it ignored; a value that
// is not a number (or not a whole one where one is needed) gives the key's
// default; a number outside the range is held to its nearer bound.
double parseNumberSetting(const std::string& text, const Key& key, NumberRange range);

// What each recipient's message is made of besides the window's subject and
// body. [Fields] names the fields read from a recipient's pages, one key per
// field: "Invoice=Invoice No:" (the text after that label) or
// "Invoice=/pattern/" (its first group). [Output] FileName is the name of
// each recipient's file without ".pdf" (empty: made from the routing
// value); [Message] Cc, Bcc and ReplyTo go on every message, several
// addresses separated by ";".
inline constexpr const char* kFieldsSection = "Fields";
inline constexpr Key kFileName{"Output", "FileName", ""};
inline constexpr Key kCc{"Message", "Cc", ""};
inline constexpr Key kBcc{"Message", "Bcc", ""};
inline constexpr Key kReplyTo{"Message", "ReplyTo", ""};

// The page the Help command opens instead of the installed user guide.
inline constexpr Key kHelpUrl{"Help", "Url", ""};

// Each recipient's file encrypted (AES-256). Password is the text that opens
// it, as it stands (protection is on when it is not empty); OwnerPassword
// lifts the file's restrictions and is stored protected, as [SMTP] pass is
// (empty: each file gets a random one of its own).
inline constexpr Key kProtectPassword{"Protect", "Password", ""};
inline constexpr Key kOwnerPassword{"Protect", "OwnerPassword", ""};
// Where the key that protects the stored passwords is kept: "file" keeps it
// in the key file only, for a machine that runs without a desktop (cron,
// ssh); anything else (the default) in the desktop's keyring when one
// answers (see KeyStore).
inline constexpr Key kKeyStore{"Keys", "Store", ""};
// Where a run puts a page that carries no routing tag: "Skip" (to nobody)
// or "Previous" (with the nearest tagged page before it).
inline constexpr Key kFollowOnPages{"Burst", "FollowOnPages", "Skip"};

// The settings file of a working folder (tso.ini, found without regard to case).
std::filesystem::path settingsPath(const std::filesystem::path& workingFolder);

// Reads one value by the private-profile read rule.
std::string read(const std::filesystem::path& workingFolder, const Key& key);
// The same read, except that a settings file which is there but cannot be
// read is an error naming it, instead of giving the default.
Result<std::string> readChecked(const std::filesystem::path& workingFolder, const Key& key);

enum class FollowOnPages { Skip, Previous };

// [Burst] FollowOnPages: "Skip" or "Previous" in any letter case, Skip when
// the key is missing or empty. Any other value, or a settings file that is
// there but cannot be read, is an error naming the file, the key and the
// value, so that a mistyped setting stops a run instead of changing it.
Result<FollowOnPages> readFollowOnPages(const std::filesystem::path& workingFolder);

// The mail client code: "OL" when the file, section or key is missing, the
// empty text when the key has no value.
std::string readIni(const std::filesystem::path& workingFolder);

// The SMTP values with the password unprotected, and the pacing numbers
// (parseNumberSetting). A protected password that cannot be unprotected is an
// error.
struct SmtpSettings {
    std::string mailServer;
    std::string user;
    SecretString password;
    std::string from;
    std::string caFile;
    std::string security;
    int maxPerConnection = 100;
    int retries = 3;
    int retryWaitSeconds = 5;
    double ratePerMinute = 0;
    int rateWindowSeconds = 60;
    std::string helo;
};
Result<SmtpSettings> readSmtpSettings(const std::filesystem::path& workingFolder);

// The [Protect] values with the owner password unprotected. A settings file
// that cannot be read, or an owner password that cannot be unprotected, is an
// error naming the file (never the password).
struct ProtectSettings {
    bool on = false;
    std::string passwordTemplate;  // [Protect] Password
    SecretString owner;            // empty: a random owner password per file
};
Result<ProtectSettings> readProtectSettings(const std::filesystem::path& workingFolder);

// Writes [Protect] Password as it stands and OwnerPassword protected (an
// empty one stays empty and needs no key). A value that would not read back
// as it was given (a line break, blanks at either end, a ';' after a blank,
// more than 2047 characters once stored), a file that cannot be read or
// written, or an owner password that cannot be protected is an error naming
// the file and the cause (never a password), and nothing is written. The file
// gets mode 0600 while it holds a password.
Result<void> writeProtectSettings(const std::filesystem::path& workingFolder,
                                  const std::string& passwordTemplate,
                                  const std::string& ownerPassword);

// Writes the mail client code and, for "SMTP", the four SMTP values in the
// order MailServer, user, pass (protected), from, then security when one is
// given; "OL" and "OE" leave [SMTP] as it is. A sendmail program, when given,
// is written to [MailClient] Sendmail in the same write (check it first with
// checkSendmailProgram).
// Returns false without writing when the code is not one of "SMTP",
// "OL", "OE". A value holding a line break or too long to be read back whole
// (more than 2047 characters once stored), a file that cannot be read or
// written, or a password that cannot be protected is an error naming the file
// and the cause (never the password). The file gets mode 0600 while it holds
// a password.
Result<bool> writeIni(const std::filesystem::path& workingFolder, const std::string& servername,
                      const std::string& userName, const std::string& password,
                      const std::string& sender, const std::string& mailclient,
                      const std::optional<std::string>& sendmailProgram = std::nullopt,
                      const std::optional<std::string>& security = std::nullopt);

// Whether the program can serve as the "OL" and "OE" channels' sendmail
// program: a full path naming an executable file. The error (Errc::Invalid)
// names the path and what is wrong with it.
Result<void> checkSendmailProgram(const std::string& program);

// What the mail setup dialog shows when it opens: the option to select ("OL",
// "OE", "SMTP", or empty for none) and, whatever the option, the stored SMTP
// values with the password unprotected, so that switching the option keeps
// them. A password that cannot be unprotected leaves its box
// empty and the reason in error, for the dialog to show; an unreadable file
// reads as missing and says so in error.
struct MailSetupValues {
    std::string selected;
    std::string mailServer;
    std::string user;
    SecretString password;
    std::string from;
    std::string security;  // [SMTP] security as stored
    std::string sendmail;  // [MailClient] Sendmail, whatever the code
    std::string error;
};
MailSetupValues loadMailSetup(const std::filesystem::path& workingFolder);

}  // namespace tessaro::settings
