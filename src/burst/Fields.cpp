/*
 * Turns the texts of a mail (subject, body, HTML part, file name, password) into one finished
 * letter per value, filling placeholders from built-in facts and from fields read off the value's
 * pages. MessageSetup::read gathers the settings, field rules and recipient table, noting the
 * first problem instead of stopping at it. LetterMaker::prepare then refuses that problem, parses
 * the texts and resolves each placeholder to a rule, so that make has just the troubles of a
 * single letter left to report. prefetch may run before make to read pages on several threads; the
 * page texts and the idle readers are shared between calls, each behind its own mutex.
 */
#include "burst/Fields.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "burst/FileStem.h"
#include "common/Text.h"
#include "mail/Message.h"
#include "pdf/Document.h"
#include "settings/Ini.h"
#include "settings/Settings.h"

namespace tessaro::burst {
namespace {

// The ranges are compared directly, so the answer does not hang on the locale, and the bytes of a
// UTF-8 letter beyond ASCII do not count as letters.
bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAsciiAlnum(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9');
}

bool isNameChar(char c) {
    return isAsciiAlnum(c) || c == '_';
}

// Accepts "a1_b" but not "1a", "_a" or an empty name, so "{}" and "{1a}" in a text stay literal.
// The same test guards the names of field rules, which keeps every accepted rule reachable from a
// text.
bool isPlaceholderName(std::string_view name) {
    if (name.empty() || !isAsciiLetter(name.front())) {
        return false;
    }
    for (char c : name) {
        if (!isNameChar(c)) {
            return false;
        }
    }
    return true;
}

bool isBuiltIn(std::string_view name) {
    for (std::string_view builtIn : kBuiltInPlaceholders) {
        if (equalsIgnoreCase(name, builtIn)) {
            return true;
        }
    }
    return false;
}

// Spaces, tabs and line ends at either end go.
std::string trimBlank(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlank);
    // Text of blanks alone ends here; going on with npos as the start would make substr throw.
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kBlank);
    return std::string(text.substr(first, last - first + 1));
}

std::string joined(const std::vector<std::string>& items, std::string_view between) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += between;
        }
        text += items[i];
    }
    return text;
}

// Adds the addresses not already there (compared without regard to case).
void addAddresses(std::vector<std::string>& to, const std::vector<std::string>& more) {
    // The list being compared against grows as addresses go in, so one that stands twice in the
    // new list is also added once. The spelling and place of the first one stay.
    for (const std::string& address : more) {
        bool there = false;
        for (const std::string& known : to) {
            there = there || equalsIgnoreCase(known, address);
        }
        if (!there) {
            to.push_back(address);
        }
    }
}

// Returns the rest of the line after the label, trimmed. The search minds case and takes whole
// words: the label "No" in "Note 5\nNo 7" skips the hit in "Note", where a letter follows, and
// gives "7".
std::optional<std::string> readLabel(const std::string& label, const std::string& text) {
    // An empty label would be found at every position, and back() below needs at least one
    // character.
    if (label.empty()) {
        return std::nullopt;
    }
    // The check for a word's end matters just for a label that ends in a letter or digit. One
    // ending in ":" may have its value directly behind it, as in "No:7".
    const bool endsInWord = isAsciiAlnum(label.back());
    for (std::size_t at = text.find(label); at != std::string::npos;
         at = text.find(label, at + 1)) {
        const bool startsWords = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        const std::size_t after = at + label.size();
        const bool endsWords = !endsInWord || after >= text.size() || !isAsciiAlnum(text[after]);
        if (!startsWords || !endsWords) {
            continue;
        }
        std::size_t lineEnd = text.find('\n', after);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        // A label with nothing behind it on its line does not end the search; a later occurrence
        // on the page may still carry the value.
        if (std::string rest = trimBlank(std::string_view(text).substr(after, lineEnd - after));
            !rest.empty()) {
            return rest;
        }
    }
    return std::nullopt;
}

// Takes the first match whose group 1 took part and is not blank. In a pattern with alternatives a
// match can succeed without group 1, and such a match is passed over.
std::optional<std::string> readPattern(const std::regex& pattern, const std::string& text) {
    for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern);
         match != std::sregex_iterator(); ++match) {
        if ((*match)[1].matched) {
            if (std::string found = trimBlank((*match)[1].str()); !found.empty()) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// Gives "the field a was" or "the fields a, b were", the start of a sentence that missingCause
// completes.
std::string fieldList(const std::vector<std::string>& names) {
    return names.size() == 1 ? "the field " + names.front() + " was"
                             : "the fields " + joined(names, ", ") + " were";
}

}  // namespace

// Cuts the text into literal pieces and placeholders, and has no failure: whatever does not form
// {name} or {name|fallback} is kept as literal text. In "Hi {name|you}!" the pieces are "Hi ", the
// placeholder name with the fallback "you", and "!".
MessageText MessageText::parse(std::string_view text) {
    MessageText parsed;
    parsed.m_source = std::string(text);
    std::vector<Piece> pieces;
    auto literal = [&pieces](std::string_view part) {
        // Literal characters arrive one by one and are gathered in the last piece; a new piece is
        // begun just at the start or after a placeholder.
        if (pieces.empty() || pieces.back().placeholder) {
            pieces.emplace_back();
        }
        pieces.back().text += part;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A doubled brace stands for one literal brace. This comes before the placeholder test, so
        // "{{value}}" next to a real placeholder gives "{value}" as text and is not looked up.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            literal(text.substr(i, 1));
            i += 2;
            continue;
        }
        if (c == '{') {
            std::size_t end = i + 1;
            while (end < text.size() && isNameChar(text[end])) {
                ++end;
            }
            const std::string_view name = text.substr(i + 1, end - i - 1);
            // The name may run to the end of the text, as in "Hi {name"; the bound check keeps
            // text[end] below in range, and the brace is then taken as literal.
            if (isPlaceholderName(name) && end < text.size()) {
                if (text[end] == '}') {
                    pieces.push_back({true, std::string(name), std::nullopt});
                    parsed.m_placeholders = true;
                    i = end + 1;
                    continue;
                }
                if (text[end] == '|') {
                    // A fallback cannot hold braces. In "{name|Dear {x}}" the first brace found is
                    // another "{", so the outer "{" becomes literal, and {x} is later read as a
                    // placeholder of its own.
                    const std::size_t close = text.find_first_of("{}", end + 1);
                    if (close != std::string_view::npos && text[close] == '}') {
                        pieces.push_back({true, std::string(name),
                                          std::string(text.substr(end + 1, close - end - 1))});
                        parsed.m_placeholders = true;
                        i = close + 1;
                        continue;
                    }
                }
            }
        }
        literal(text.substr(i, 1));
        ++i;
    }
    // Without a placeholder the source is kept exactly as written, doubled braces included: "a
    // {{b}}" stays so, while in "a {{b}} {value}" it becomes "a {b}". An empty text has no pieces,
    // which fillHtml, fillPassword and fillFileStem take to mean that the text is not given.
    if (parsed.m_placeholders) {
        parsed.m_pieces = std::move(pieces);
    } else if (!text.empty()) {
        parsed.m_pieces.push_back({false, parsed.m_source, std::nullopt});
    }
    return parsed;
}

// Asks lookup for each placeholder in turn, then takes its fallback, then notes it as missing. A
// value that is found but empty still counts as a value, and so does the empty fallback of "{x|}".
// The text is returned with a gap where a name is missing, so callers must look at missing before
// they use it.
MessageText::Filled MessageText::fill(const Lookup& lookup) const {
    Filled filled;
    for (const Piece& piece : m_pieces) {
        if (!piece.placeholder) {
            filled.text += piece.text;
            continue;
        }
        if (std::optional<std::string> value = lookup(piece.text)) {
            filled.text += *value;
        } else if (piece.fallback) {
            filled.text += *piece.fallback;
        } else {
            // A name used several times is listed once, in its first spelling, so that the message
            // made from the list does not repeat it.
            bool known = false;
            for (const std::string& missing : filled.missing) {
                known = known || equalsIgnoreCase(missing, piece.text);
            }
            if (!known) {
                filled.missing.push_back(piece.text);
            }
        }
    }
    return filled;
}

Result<FieldRule> parseFieldRule(const std::string& name, const std::string& setting) {
    if (!isPlaceholderName(name)) {
        return fail(Errc::Invalid, "the field name \"" + name +
                                       "\" is not a letter followed by letters, digits or _");
    }
    // The lookup in make tries the built-in names first, so a field with such a name could not be
    // reached.
    if (isBuiltIn(name)) {
        return fail(Errc::Invalid, "the field " + name + " has the name of a built-in placeholder");
    }
    FieldRule rule;
    rule.name = name;
    rule.setting = setting;
    if (setting.empty()) {
        return fail(Errc::Invalid, "the field " + name + " has no label and no /pattern/");
    }
    // Three characters are the least a pattern with the flag can have. The setting "/i" is
    // therefore a label, as is one that starts with "/" but does not end in "/" or "/i".
    const bool ignoreCase =
        setting.size() >= 3 && setting.compare(setting.size() - 2, 2, "/i") == 0;
    const bool pattern =
        setting.size() >= 2 && setting.front() == '/' && (setting.back() == '/' || ignoreCase);
    if (!pattern) {
        rule.label = setting;
        return rule;
    }
    // Drops the slashes and the flag: "/No: (\d+)/i" has 12 characters, and 9 of them from index 1
    // give "No: (\d+)". For "//" nothing is left, which compiles but is refused below for having
    // no group.
    const std::string source = setting.substr(1, setting.size() - (ignoreCase ? 3 : 2));
    // With multiline, ^ and $ also match at the line ends within a page's text, not just at the
    // ends of the page.
    auto flags = std::regex::ECMAScript | std::regex::multiline;
    if (ignoreCase) {
        flags |= std::regex::icase;
    }
    // The regex constructor throws on a malformed pattern; here that becomes a setting error with
    // the library's own reason in it.
    try {
        rule.pattern = std::make_shared<const std::regex>(source, flags);
    } catch (const std::regex_error& error) {
        return fail(Errc::Invalid, "the pattern of the field " + name +
                                       " is not a valid regular expression (" + error.what() + ")");
    }
    if (rule.pattern->mark_count() == 0) {
        return fail(Errc::Invalid, "the pattern of the field " + name +
                                       " has no group in parentheses; its first group is "
                                       "the field's value");
    }
    return rule;
}

// An empty optional means that the pages were read and the field is not there, while an error
// means that a page could not be read. The first such error ends the search, even if a later page
// would hold the field.
Result<std::optional<std::string>> readField(const FieldRule& rule, int pages,
                                             const PageTextOf& pageText) {
    // A label is looked for on the first page alone, a pattern on each page until one matches.
    // With no pages nothing is tried, and the field is not found.
    const int tried = rule.pattern ? pages : std::min(pages, 1);
    for (int index = 0; index < tried; ++index) {
        Result<std::string> text = pageText(index);
        if (!text) {
            return text.error();
        }
        std::optional<std::string> found =
            rule.pattern ? readPattern(*rule.pattern, *text) : readLabel(rule.label, *text);
        if (found) {
            return found;
        }
    }
    return std::optional<std::string>();
}

// Reads everything even when something is wrong, so the caller gets a setup in any case. Its
// problem must be looked at before the setup is used, as prepare does: after a problem the fields
// and addresses may be incomplete or hold refused entries.
MessageSetup MessageSetup::read(const std::filesystem::path& workingFolder) {
    MessageSetup setup;
    setup.settingsFile = settings::settingsPath(workingFolder);
    const std::string file = setup.settingsFile.string();
    // Just the first problem is kept; later ones are dropped, so the order of the checks below
    // decides which one the user is told.
    auto refuse = [&setup](std::string cause) {
        if (!setup.problem) {
            setup.problem = fail(Errc::Invalid, std::move(cause));
        }
    };
    Result<settings::IniFile> loaded = settings::IniFile::load(setup.settingsFile);
    if (!loaded) {
        // A settings file that does not load is not a problem in itself: the defaults of an empty
        // file apply. The error is kept because prepare adds it to its message when a placeholder
        // has no field, which the unread file may explain.
        setup.settingsError = loaded.error();
    }
    const settings::IniFile ini = loaded ? std::move(loaded.value()) : settings::IniFile::parse("");

    for (const auto& [name, value] : ini.entries(settings::kFieldsSection)) {
        Result<FieldRule> rule = parseFieldRule(name, value);
        if (!rule) {
            refuse("[" + std::string(settings::kFieldsSection) + "] in " + file + ": " +
                   rule.error().message + ".");
            continue;
        }
        // Names are compared without regard to case, as the placeholders are, so "Invoice" and
        // "invoice" count as the same field.
        for (const FieldRule& earlier : setup.fields) {
            if (equalsIgnoreCase(earlier.name, name)) {
                refuse("[" + std::string(settings::kFieldsSection) + "] in " + file +
                       " names the field " + name + " twice.");
            }
        }
        setup.fields.push_back(std::move(rule.value()));
    }

    auto read = [&ini](const settings::Key& key) {
        return settings::readValue(ini, key.section, key.key, key.defaultValue);
    };
    setup.fileName = read(settings::kFileName);
    // The three keys go through one loop, and the key's address chooses the list they end in. An
    // address that is refused still lands in its list, but the problem noted for it stops prepare.
    for (const settings::Key* key : {&settings::kCc, &settings::kBcc, &settings::kReplyTo}) {
        std::vector<std::string> addresses = splitAddresses(read(*key));
        for (const std::string& address : addresses) {
            if (Result<void> ok = mail::checkRecipientAddress(address); !ok) {
                refuse("[" + std::string(key->section) + "] " + key->key + " in " + file + ": " +
                       ok.error().message);
            }
        }
        (key == &settings::kCc    ? setup.cc
         : key == &settings::kBcc ? setup.bcc
                                  : setup.replyTo) = std::move(addresses);
    }

    Result<std::optional<RecipientTable>> table = RecipientTable::read(workingFolder);
    if (!table) {
        if (!setup.problem) {
            setup.problem = table.error();
        }
    } else {
        setup.recipients = std::move(table.value());
    }
    return setup;
}

std::string localDate(std::chrono::system_clock::time_point time) {
    return localTimeText(time, "%Y-%m-%d");
}

// Wraps the page text reader of one document. It is lent to one thread at a time through
// borrowReader and giveBack, so it needs no lock while in use.
struct LetterMaker::Reader {
    explicit Reader(const pdf::Document& document) : text(document) {}
    pdf::PageTextReader text;
};

LetterMaker::~LetterMaker() = default;

// Does once what holds for all letters: checks the texts, parses them and ties their placeholders
// to field rules. The maker is handed out as const; make and prefetch change just the caches
// behind the mutexes, and anything new that they change needs the same care.
Result<std::shared_ptr<const LetterMaker>> LetterMaker::prepare(
    const MessageSetup& setup, const std::string& subject, const std::string& body,
    const pdf::Document* document, std::string documentName,
    const std::function<std::chrono::system_clock::time_point()>& clock, const std::string& html,
    const std::string& passwordTemplate) {
    // Checked here, where every command that makes messages passes, so that
    // process, preview, resend and watch refuse the same texts alike.
    for (const auto& [name, text] : {std::pair{"subject", &subject}, std::pair{"body", &body}}) {
        if (std::optional<std::string> fault = textFault(*text)) {
            return fail(Errc::Invalid, "The " + std::string(name) + " holds " + *fault + ".");
        }
    }
    if (setup.problem) {
        return *setup.problem;
    }
    std::shared_ptr<LetterMaker> maker(new LetterMaker());
    // The copy is made before the loop below, because m_usedFields points into this copy's fields.
    // They must not be added to or replaced afterwards, or those pointers would dangle.
    maker->m_setup = setup;
    maker->m_subject = MessageText::parse(subject);
    maker->m_body = MessageText::parse(body);
    maker->m_fileName = MessageText::parse(setup.fileName);
    maker->m_html = MessageText::parse(html);
    maker->m_password = MessageText::parse(passwordTemplate);
    // The pointer alone is kept, so the document must outlive the maker.
    maker->m_document = document;
    maker->m_documentName = std::move(documentName);

    const std::string settingsFile = setup.settingsFile.string();
    const std::pair<const MessageText*, std::string> texts[] = {
        {&maker->m_subject, "The subject"},
        {&maker->m_body, "The body"},
        {&maker->m_fileName, "The file name ([Output] FileName in " + settingsFile + ")"},
        {&maker->m_html, "The HTML part"},
        {&maker->m_password, "The password ([Protect] Password in " + settingsFile + ")"},
    };
    for (const auto& [text, where] : texts) {
        for (const MessageText::Piece& piece : text->pieces()) {
            // The clock is asked at the first {date} found and not again, so all letters of this
            // maker carry the same date even when the run passes midnight. Without a {date} it is
            // not called.
            if (piece.placeholder && equalsIgnoreCase(piece.text, "date") &&
                maker->m_date.empty()) {
                maker->m_date = localDate(clock());
            }
            if (!piece.placeholder || isBuiltIn(piece.text)) {
                continue;
            }
            const FieldRule* rule = nullptr;
            for (const FieldRule& field : maker->m_setup.fields) {
                if (equalsIgnoreCase(field.name, piece.text)) {
                    rule = &field;
                    break;
                }
            }
            // An unknown name is refused even when it has a fallback, so a misspelt placeholder
            // does not quietly go out as its fallback in every letter.
            if (rule == nullptr) {
                std::string cause = where + " holds the placeholder {" + piece.text +
                                    "}, which is neither a built-in one ({value}, {address}, "
                                    "{name}, {pages}, {date}, {document}) nor a field of [" +
                                    settings::kFieldsSection + "] in " + settingsFile + ".";
                if (setup.settingsError) {
                    cause += " " + setup.settingsError->message;
                }
                return fail(Errc::Invalid, std::move(cause));
            }
            // A rule used in several texts is entered once. Its place in m_usedFields is also its
            // index into the values that make keeps for a letter.
            bool used = false;
            for (const FieldRule* known : maker->m_usedFields) {
                used = used || known == rule;
            }
            if (!used) {
                maker->m_usedFields.push_back(rule);
            }
        }
    }
    // borrowReader dereferences the document without a check, so a missing one has to be refused
    // here.
    if (maker->readsPages() && document == nullptr) {
        return fail(Errc::Invalid, "The fields are read from a document, and none is open.");
    }
    return std::shared_ptr<const LetterMaker>(std::move(maker));
}

// Takes an idle reader or makes a new one. The making is done outside the lock so that it does not
// hold up other threads; the pool thus grows to as many readers as were in use at once.
std::unique_ptr<LetterMaker::Reader> LetterMaker::borrowReader() const {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<Reader> reader = std::move(m_idle.back());
            m_idle.pop_back();
            return reader;
        }
    }
    return std::make_unique<Reader>(*m_document);
}

// Fills the shared page texts that make looks into before it reads a page itself. It returns when
// all its threads have ended, and calling it is optional: without it make reads the same pages on
// its own.
void LetterMaker::prefetch(const std::vector<int>& pages, unsigned threads) const {
    if (!readsPages() || pages.empty()) {
        return;
    }
    std::atomic<std::size_t> next{0};
    auto read = [&] {
        std::unique_ptr<Reader> reader = borrowReader();
        // The threads draw indexes from one counter, so each entry is read by one thread and a
        // slow page does not hold up the rest. Each thread stops at its first index past the end.
        for (std::size_t i = next++; i < pages.size(); i = next++) {
            // A page that cannot be read is read again by make, which says why.
            Result<std::string> text = reader->text.text(pages[i]);
            if (text) {
                std::lock_guard<std::mutex> lock(m_textsMutex);
                m_texts.emplace(pages[i], std::move(text.value()));
            }
        }
        giveBack(std::move(reader));
    };
    // The calling thread reads too: with 4 threads allowed and 3 pages the count is 3, of which 2
    // are started. An allowance of 0 still gives 1, the caller itself.
    const unsigned count = std::max(1u, std::min(threads, static_cast<unsigned>(pages.size())));
    std::vector<std::thread> readers;
    for (unsigned t = 1; t < count; ++t) {
        readers.emplace_back(read);
    }
    read();
    // The threads use the counter, the page list and this object by reference, so they must end
    // before the function returns.
    for (std::thread& reader : readers) {
        reader.join();
    }
}

void LetterMaker::giveBack(std::unique_ptr<Reader> reader) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.push_back(std::move(reader));
}

namespace {

// Where the letter goes: the table's row for a key, else the value itself,
// which must then be an address when there is a table; the setup's copies
// after the row's.
void addressLetter(Letter& letter, const std::string& value, const MessageSetup& setup) {
    // Without a table the value is taken as the address and not checked here. With one, a value
    // that is neither a key nor an address marks the letter with a problem but does not stop it
    // from being filled.
    const RecipientTable* table = setup.recipients ? &*setup.recipients : nullptr;
    if (const RecipientRow* row = table != nullptr ? table->find(value) : nullptr) {
        letter.to = row->email;
        letter.cc = row->cc;
        letter.bcc = row->bcc;
        letter.name = row->name;
        letter.row = *row;
    } else {
        letter.to = {value};
        if (table != nullptr && !mail::checkRecipientAddress(trimSpaces(value))) {
            letter.problem = fail(Errc::Invalid, "it is neither an e-mail address nor a key of " +
                                                     table->file().string());
        }
    }
    addAddresses(letter.cc, setup.cc);
    addAddresses(letter.bcc, setup.bcc);
    letter.replyTo = setup.replyTo;
}

// Why a letter whose placeholders have no value is not sent.
Error missingCause(const std::vector<std::string>& missing, const Letter& letter,
                   const MessageSetup& setup) {
    // Missing fields and a missing {name} have different causes and are told apart: for "invoice"
    // and "name" the result is "the field invoice was not found on its pages; {name} has no value:
    // ...".
    std::vector<std::string> fields;
    std::string name;
    for (const std::string& placeholder : missing) {
        if (!equalsIgnoreCase(placeholder, "name")) {
            fields.push_back(placeholder);
        } else if (letter.row) {
            // A row can come from nowhere but the table, so the recipients are set whenever the
            // letter has a row.
            name = "{name} has no value: its row on line " + std::to_string(letter.row->line) +
                   " of " + setup.recipients->file().string() + " gives no name";
        } else if (setup.recipients) {
            name = "{name} has no value: it is not a key of " + setup.recipients->file().string();
        } else {
            name = "{name} has no value: the working folder holds no " +
                   std::string(kRecipientsFileName);
        }
    }
    std::string cause = fields.empty() ? "" : fieldList(fields) + " not found on its pages";
    cause += cause.empty() || name.empty() ? name : "; " + name;
    return fail(Errc::NotFound, std::move(cause));
}

void addMissing(std::vector<std::string>& missing, const std::vector<std::string>& more) {
    for (const std::string& name : more) {
        bool known = false;
        for (const std::string& earlier : missing) {
            known = known || equalsIgnoreCase(earlier, name);
        }
        if (!known) {
            missing.push_back(name);
        }
    }
}

}  // namespace

// Reads {address} and {name} from the letter, so addressLetter must have run before any text is
// filled.
std::optional<std::string> LetterMaker::builtIn(const std::string& name, const std::string& value,
                                                const Letter& letter, std::size_t pages) const {
    if (equalsIgnoreCase(name, "value")) {
        return value;
    }
    if (equalsIgnoreCase(name, "address")) {
        return joined(letter.to, ", ");
    }
    if (equalsIgnoreCase(name, "name")) {
        // An empty name counts as no value, so the fallback in "{name|customer}" applies, and
        // without one the name is reported as missing.
        return letter.name.empty() ? std::nullopt : std::optional(letter.name);
    }
    if (equalsIgnoreCase(name, "pages")) {
        return std::to_string(pages);
    }
    if (equalsIgnoreCase(name, "date")) {
        return m_date;
    }
    if (equalsIgnoreCase(name, "document")) {
        return m_documentName;
    }
    return std::nullopt;
}

namespace {

std::string htmlEscaped(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The HTML part, when the template has one.
void fillHtml(Letter& letter, const MessageText& html, const MessageText::Lookup& lookup,
              std::vector<std::string>& missing) {
    if (!html.pieces().empty()) {
        // A value is text in the HTML part: "<", "&" and quotes are escaped.
        MessageText::Filled filled = html.fill([&](const std::string& name) {
            std::optional<std::string> found = lookup(name);
            return found ? std::optional<std::string>(htmlEscaped(*found)) : std::nullopt;
        });
        addMissing(missing, filled.missing);
        letter.html = std::move(filled.text);
    }
}

// The file's password: the recipient table row's, else [Protect] Password filled.
void fillPassword(Letter& letter, const MessageText& passwordText,
                  const MessageText::Lookup& lookup) {
    // A row's password wins, and the template is then not filled at all, so a field that stands
    // just in the template is not read for this letter.
    if (letter.row && !letter.row->password.empty()) {
        letter.password = SecretString(letter.row->password);
    } else if (!passwordText.pieces().empty()) {
        // A password that lacks its field is none: the file is not made.
        MessageText::Filled password = passwordText.fill(lookup);
        // Unlike in the other texts, a missing name is not added to the letter's missing ones; the
        // gap shows as a password left unset.
        if (password.missing.empty()) {
            letter.password = SecretString(std::move(password.text));
        }
    }
}

// The file's name: the value's own, or [Output] FileName made from fields.
void fillFileStem(Letter& letter, const std::string& value, const MessageText& fileName,
                  const MessageText::Lookup& lookup, std::vector<std::string>& missing) {
    if (fileName.pieces().empty()) {
        letter.fileStem = fileStemOf(value);
    } else if (MessageText::Filled stem = fileName.fill(lookup); !stem.missing.empty()) {
        // The stem stays unset here, and the missing names go into the letter's problem instead of
        // a file name with a gap in it.
        addMissing(missing, stem.missing);
    } else {
        // Checked after trimming, since the trimmed text becomes the name. The length is looked at
        // just when stemProblem finds nothing, and it counts bytes, so a UTF-8 letter outside
        // ASCII takes more than one.
        letter.fileStem = trimSpaces(stem.text);
        letter.fileStemProblem = stemProblem(*letter.fileStem);
        if (!letter.fileStemProblem && letter.fileStem->size() > kMaxTemplateStemBytes) {
            letter.fileStemProblem =
                "the file name made from [Output] FileName would be longer "
                "than " +
                std::to_string(kMaxTemplateStemBytes) + " bytes";
        }
    }
}

}  // namespace

// Addresses the letter first, then fills the texts through one lookup that they share, so a field
// used in several of them is read once. Troubles are put into the letter rather than returned, and
// there is no early return, so a borrowed reader gets back to the pool.
Letter LetterMaker::make(const std::string& value, const std::vector<int>& pages) const {
    Letter letter;
    addressLetter(letter, value, m_setup);

    // Each page is read at most once, and only for a field a text uses.
    std::unique_ptr<Reader> reader;
    std::vector<std::optional<std::string>> texts(pages.size());
    // The index is a place in the value's own pages, not a page number: for pages 4 and 5, index 0
    // reads page 4, and {pages} gives 2.
    const PageTextOf pageText = [&](int index) -> Result<std::string> {
        std::optional<std::string>& kept = texts[static_cast<std::size_t>(index)];
        if (!kept) {
            const int page = pages[static_cast<std::size_t>(index)];
            {
                // The text is copied while the lock is held, because prefetch may be adding to the
                // same map from other threads.
                std::lock_guard<std::mutex> lock(m_textsMutex);
                if (auto ahead = m_texts.find(page); ahead != m_texts.end()) {
                    kept = ahead->second;
                    return *kept;
                }
            }
            // A reader is borrowed at the first page that prefetch has not supplied, and kept for
            // the further pages of this letter.
            if (!reader) {
                reader = borrowReader();
            }
            Result<std::string> text = reader->text.text(page);
            if (!text) {
                return text.error();
            }
            kept = std::move(text.value());
        }
        return *kept;
    };
    // Each field is read at its first use.
    std::vector<std::optional<std::optional<std::string>>> fields(m_usedFields.size());
    std::optional<Error> unread;
    const MessageText::Lookup lookup = [&](const std::string& name) -> std::optional<std::string> {
        if (isBuiltIn(name)) {
            return builtIn(name, value, letter, pages.size());
        }
        for (std::size_t f = 0; f < m_usedFields.size(); ++f) {
            if (equalsIgnoreCase(m_usedFields[f]->name, name) && !fields[f]) {
                Result<std::optional<std::string>> read =
                    readField(*m_usedFields[f], static_cast<int>(pages.size()), pageText);
                // The first reading error is kept for the letter's problem. The field is then
                // stored as not found, so the remaining texts do not try the unreadable page for
                // it again.
                if (!read && !unread) {
                    unread = read.error();
                }
                fields[f] = read ? *read : std::nullopt;
            }
            if (equalsIgnoreCase(m_usedFields[f]->name, name)) {
                return *fields[f];
            }
        }
        return std::nullopt;
    };

    std::vector<std::string> missing;
    MessageText::Filled subject = m_subject.fill(lookup);
    MessageText::Filled body = m_body.fill(lookup);
    addMissing(missing, subject.missing);
    addMissing(missing, body.missing);
    letter.subject = std::move(subject.text);
    letter.body = std::move(body.text);
    fillHtml(letter, m_html, lookup, missing);
    fillPassword(letter, m_password, lookup);
    fillFileStem(letter, value, m_fileName, lookup, missing);
    // Lists the fields that were looked up, in the order in which prepare met them; one that was
    // looked for in vain is listed without a value.
    for (std::size_t f = 0; f < m_usedFields.size(); ++f) {
        if (fields[f]) {
            letter.fields.emplace_back(m_usedFields[f]->name, *fields[f]);
        }
    }
    if (reader) {
        giveBack(std::move(reader));
    }

    // An address problem comes first, then a reading error, then missing values. A page that
    // cannot be read also leaves its fields missing, so reporting those first would hide the real
    // cause.
    if (!letter.problem && unread) {
        letter.problem = fail(Errc::Unreadable, "its fields cannot be read: " + unread->message);
    }
    if (!letter.problem && !missing.empty()) {
        letter.problem = missingCause(missing, letter, m_setup);
    }
    return letter;
}

}  // namespace tessaro::burst
