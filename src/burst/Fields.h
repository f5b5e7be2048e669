#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "burst/RecipientTable.h"
#include "common/Result.h"
#include "common/Secret.h"

namespace tessaro::pdf {
class Document;
class PageTextReader;
}  // namespace tessaro::pdf

namespace tessaro::burst {

// A text of a recipient's message (its subject, its body, its file's name)
// with its placeholders. "{name}" and "{name|default}" are placeholders when
// the name is a letter followed by letters, digits or '_' and the default
// holds no brace; names match without regard to ASCII letter case. In a text
// that holds a placeholder, "{{" and "}}" write one brace each; any other
// brace is text as it stands ("{ x }", "{2}", "a}b"). A text without any
// placeholder is used exactly as it is written, "{{" included, so the texts
// of earlier runs read as they always did.
class MessageText {
  public:
    struct Piece {
        bool placeholder = false;
        std::string text;  // the literal text, or the placeholder's name as written
        std::optional<std::string> fallback;  // the default after '|'
    };

    static MessageText parse(std::string_view text);

    bool hasPlaceholders() const { return m_placeholders; }
    const std::vector<Piece>& pieces() const { return m_pieces; }

    // What a placeholder's name stands for; nullopt when it has no value.
    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
    struct Filled {
        std::string text;
        // The names of the placeholders with neither a value nor a default,
        // each once, in order; the text is not to be used when there are any.
        std::vector<std::string> missing;
    };
    Filled fill(const Lookup& lookup) const;

  private:
    std::string m_source;
    std::vector<Piece> m_pieces;
    bool m_placeholders = false;
};

// The placeholders every text may use: the routing value, the To addresses
// (", " between them), the recipient table's name of the recipient (missing
// when it gives none), the value's page count, the run's date (YYYY-MM-DD,
// local time) and the input file's name without its folder.
inline constexpr std::array<std::string_view, 6> kBuiltInPlaceholders{
    "value", "address", "name", "pages", "date", "document"};

// One field of [Fields]: read from the recipient's pages by a label or a
// pattern.
struct FieldRule {
    std::string name;     // the key as written
    std::string setting;  // the value as written
    // A label ("Invoice No:"): the rest of the line it stands on, on the
    // value's first page.
    std::string label;
    // A pattern ("/No\. (\d+)/", ECMAScript, with "i" after the last '/' to
    // ignore letter case): its first group, on the first of the value's pages
    // where it matches.
    std::shared_ptr<const std::regex> pattern;
};

// The rule of one [Fields] entry. A name that is not a letter followed by
// letters, digits or '_', or that is a built-in placeholder's, an empty
// setting, a pattern that does not compile or that has no group, is an
// error (Errc::Invalid) naming the field and the cause.
Result<FieldRule> parseFieldRule(const std::string& name, const std::string& setting);

// The text of a value's page by its place among the value's pages (0 is its
// first page), each line ending in "\n".
using PageTextOf = std::function<Result<std::string>(int index)>;

// What a field reads on a value's `pages` pages, trimmed of spaces; nullopt
// when it is not there. A label counts where it stands as whole words: at
// the start of a line or after white space, and, when it ends in a letter or
// a digit, not followed by one; the first such place on the first page that
// has text after it on its line gives that text. A pattern is
// tried on each page in turn, its lines joined by "\n" ('^' and '$' match at
// each line): the first match whose first group is not empty once trimmed
// gives it. A page that cannot be read is an error.
Result<std::optional<std::string>> readField(const FieldRule& rule, int pages,
                                             const PageTextOf& pageText);

// What the messages of a run are made of besides the subject and body, read
// once before a run from the working folder: tso.ini's [Fields], [Output]
// FileName and [Message] Cc, Bcc and ReplyTo, and recipients.csv.
struct MessageSetup {
    std::filesystem::path settingsFile;
    std::vector<FieldRule> fields;
    std::string fileName;  // [Output] FileName; empty: the file is named from the value
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::vector<std::string> replyTo;
    std::optional<RecipientTable> recipients;  // when the working folder holds one
    // Why the setup cannot be used (a field's rule, an address, the table),
    // naming the file and the cause: a run with it is refused.
    std::optional<Error> problem;
    // Why tso.ini could not be read: only a run that needs its fields is
    // refused for it.
    std::optional<Error> settingsError;

    static MessageSetup read(const std::filesystem::path& workingFolder);
};

// One recipient's message as the run makes it: what a mail::Delivery of the
// value is given.
struct Letter {
    std::vector<std::string> to;  // the table row's email, or the value as it stands
    std::vector<std::string> cc;  // the row's, then [Message] Cc
    std::vector<std::string> bcc;
    std::vector<std::string> replyTo;
    std::string name;  // the row's display name; empty when none
    std::string subject;
    std::string body;
    // The HTML part, its placeholders' values HTML-escaped; empty when the
    // run has none.
    std::string html;
    // What opens the recipient's file when files are protected: the table
    // row's password, else [Protect] Password filled; empty when neither
    // gives one.
    SecretString password;
    // The file's name without ".pdf"; nullopt when it cannot be made (see
    // problem).
    std::optional<std::string> fileStem;
    // Why a stem made from [Output] FileName cannot name a file (stemProblem,
    // or longer than kMaxTemplateStemBytes); the file is then not saved.
    std::optional<std::string> fileStemProblem;
    // The fields the texts used, as read: nullopt where one was not found.
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
    // The table's row when the value is its key (its password is for the
    // recipient's file).
    std::optional<RecipientRow> row;
    // Why the recipient is not mailed ("the field Invoice was not found on
    // its pages"): Errc::NotFound for a missing field or name, Errc::Invalid
    // for a value that is no recipient.
    std::optional<Error> problem;
};

// The stem of a file name made from [Output] FileName may have this many
// bytes at most, leaving room for " (n)" and the temporary name's ending.
inline constexpr std::size_t kMaxTemplateStemBytes = 200;

// The date of {date}: the local date of the time, "2027-01-15".
std::string localDate(std::chrono::system_clock::time_point time);

// Makes each value's Letter for one run, from the setup and the run's texts.
// Reads a value's pages only for the fields its texts use, from a pool of
// page readers, so the builder threads call make at once.
class LetterMaker {
  public:
    // The setup checked with the run's subject and body: the subject and
    // body must be UTF-8 without NUL, and every placeholder of the subject,
    // the body and [Output] FileName must be a built-in one or a field of
    // [Fields]. The error (Errc::Invalid) names the faulty byte's offset, is
    // the setup's own problem, or names the placeholder and where it stands. The fields are
    // read from `document`; `clock` is asked once, when a text uses {date}.
    static Result<std::shared_ptr<const LetterMaker>> prepare(
        const MessageSetup& setup, const std::string& subject, const std::string& body,
        const pdf::Document* document, std::string documentName,
        const std::function<std::chrono::system_clock::time_point()>& clock,
        const std::string& html = {}, const std::string& passwordTemplate = {});
    ~LetterMaker();
    LetterMaker(const LetterMaker&) = delete;
    LetterMaker& operator=(const LetterMaker&) = delete;

    // Whether some text uses a field, so that letters read pages.
    bool readsPages() const { return !m_usedFields.empty(); }

    // The letter of a value whose pages (0-based, in order) are `pages`.
    Letter make(const std::string& value, const std::vector<int>& pages) const;
    // Reads these pages' texts ahead, on up to `threads` threads at once, so
    // that make finds them read (a run reads each value's first page so,
    // before its builders start).
    void prefetch(const std::vector<int>& pages, unsigned threads) const;

  private:
    LetterMaker() = default;
    struct Reader;
    std::unique_ptr<Reader> borrowReader() const;
    // The built-in placeholder's value in the letter of the value.
    std::optional<std::string> builtIn(const std::string& name, const std::string& value,
                                       const Letter& letter, std::size_t pages) const;
    void giveBack(std::unique_ptr<Reader> reader) const;

    MessageSetup m_setup;
    MessageText m_subject;
    MessageText m_body;
    MessageText m_fileName;
    MessageText m_html;
    MessageText m_password;
    std::vector<const FieldRule*> m_usedFields;
    const pdf::Document* m_document = nullptr;
    std::string m_documentName;
    std::string m_date;
    mutable std::mutex m_mutex;
    mutable std::vector<std::unique_ptr<Reader>> m_idle;
    // The pages read ahead, by page number.
    mutable std::mutex m_textsMutex;
    mutable std::unordered_map<int, std::string> m_texts;
};

}  // namespace tessaro::burst
