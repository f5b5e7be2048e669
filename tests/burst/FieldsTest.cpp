/*
 * Checks how placeholders in a subject, a body and a file name are filled from page texts,
 * built-in values and a recipient table. Settings become field rules, alone through parseFieldRule
 * or together with the other settings through MessageSetup::read. LetterMaker::prepare then
 * accepts or refuses the texts for a whole run, and make builds one letter from a routing value
 * and its pages. What stops the run is an error of prepare, while what concerns a single value is
 * a problem inside its letter. Most tests walk a table of cases and print the case at hand when a
 * check fails.
 */
#include "burst/Fields.h"

#include <gtest/gtest.h>

#include <map>

#include "common/Text.h"
#include "pdf/Document.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::burst {
namespace {

using tessaro::testing::PageSpec;
using tessaro::testing::TempDir;

// When missing is not empty, the expected text is not compared, so such a case may leave it empty.
struct FillCase {
    const char* text;
    const char* expected;
    std::vector<std::string> missing;
};

class Placeholders : public ::testing::TestWithParam<FillCase> {};

// Invoice and Name have values; Total has none.
TEST_P(Placeholders, FillByTheirRules) {
    // The parameter refers to one FillCase of the suite below, and its text is printed with each
    // failed check to tell the cases apart.
    const FillCase& c = GetParam();
    const std::map<std::string, std::string> values = {{"invoice", "4711"}, {"name", "Anna"}};
    const MessageText text = MessageText::parse(c.text);
    const MessageText::Filled filled =
        text.fill([&values](const std::string& name) -> std::optional<std::string> {
            // The keys of values are in lower case and the name is lowered before the lookup, so
            // {INVOICE} and {invoice} both find 4711.
            auto found = values.find(toLowerAscii(name));
            // An empty optional means that the name has no value. Then the default after the bar
            // is used, and a placeholder without a default is reported as missing.
            return found == values.end() ? std::nullopt : std::optional(found->second);
        });
    EXPECT_EQ(filled.missing, c.missing) << c.text;
    if (c.missing.empty()) {
        EXPECT_EQ(filled.text, c.expected) << c.text;
    }
}

// An empty default still counts as a default: "{Total|}." gives "Total: ." in its case with
// nothing missing. Missing names are listed once, ignoring case and in their first spelling, so
// {Total} and {total} give just Total. In "{{{Invoice}}}" the outer pairs become single braces
// around 4711. A default ends at the first closing brace, so "{Invoice|x}y}" is a placeholder
// followed by the text "y}".
INSTANTIATE_TEST_SUITE_P(
    Cases, Placeholders,
    ::testing::Values(FillCase{"Your statement", "Your statement", {}}, FillCase{"", "", {}},
                      FillCase{"Invoice {Invoice} for {name}", "Invoice 4711 for Anna", {}},
                      FillCase{"{INVOICE}/{invoice}", "4711/4711", {}},
                      FillCase{"Total: {Total|none}", "Total: none", {}},
                      FillCase{"Total: {Total|}.", "Total: .", {}},
                      FillCase{"{Invoice|none}", "4711", {}},
                      FillCase{"{Total} and {total} and {Other}", "", {"Total", "Other"}},
                      // Escapes count in a text that holds a placeholder...
                      FillCase{"{{Invoice}} is {Invoice}", "{Invoice} is 4711", {}},
                      FillCase{"{{{Invoice}}}", "{4711}", {}},
                      // ... and a text without one stays as it is written.
                      FillCase{"{{Invoice}} and }}", "{{Invoice}} and }}", {}},
                      // Braces that do not make a placeholder are text.
                      FillCase{"{ Invoice } {2} {_x} {a-b} a}b { {Invoice",
                               "{ Invoice } {2} {_x} {a-b} a}b { {Invoice",
                               {}},
                      FillCase{"{Invoice|a{ b} {Invoice}", "{Invoice|a{ b} 4711", {}},
                      FillCase{"{Invoice|x}y}", "4711y}", {}}));

struct RuleCase {
    const char* name;
    const char* setting;
    const char* error;  // a part of the refusal; nullptr: accepted
};

// A name starts with a letter, and an underscore or digit may follow, as in Ref_2. A setting
// between slashes is a pattern, with an optional i behind it to ignore case, and it needs a group
// because the group delivers the value.
TEST(FieldRules, AreALabelOrAPatternWithAGroup) {
    const std::vector<RuleCase> cases = {
        {"Invoice", "Invoice No:", nullptr},
        {"Ref_2", "/Ref (\\d+)/", nullptr},
        {"Ref", "/ref (\\d+)/i", nullptr},
        {"Path", "/", nullptr},  // one slash is a label
        {"2nd", "x", "is not a letter followed by"},
        {"In voice", "x", "is not a letter followed by"},
        {"Date", "Date:", "the name of a built-in placeholder"},
        {"Invoice", "", "has no label and no /pattern/"},
        {"Invoice", "/(unclosed/", "is not a valid regular expression"},
        {"Invoice", "/Invoice \\d+/", "has no group in parentheses"},
    };
    for (const RuleCase& c : cases) {
        Result<FieldRule> rule = parseFieldRule(c.name, c.setting);
        // An accepted rule is checked for its kind, a refused one for the reason in its message.
        if (c.error == nullptr) {
            // ASSERT ends the test here, because the next lines read the rule and a refused
            // setting has none.
            ASSERT_TRUE(rule) << c.setting << ": " << rule.error().message;
            EXPECT_EQ(rule->name, c.name);
            const std::string setting = c.setting;
            // The expected kind is worked out from the setting itself: "/" has length 1 and must
            // give no pattern, while "/Ref (\d+)/" is longer and starts with a slash, so it must
            // have one.
            EXPECT_EQ(rule->pattern != nullptr, setting.size() > 1 && setting.front() == '/')
                << setting;
        } else {
            ASSERT_FALSE(rule) << c.setting;
            EXPECT_NE(rule.error().message.find(c.error), std::string::npos)
                << rule.error().message;
        }
    }
}

// A generated document, its pages read the way a run reads them.
class PageFields : public ::testing::Test {
  protected:
    // Call this before read, which needs m_reader. The function returns void because ASSERT_TRUE
    // requires it, and a failed ASSERT ends just this helper, not the test that called it.
    void write(const std::vector<PageSpec>& pages) {
        tessaro::testing::writePdf(m_dir / "fields.pdf", pages);
        Result<std::shared_ptr<pdf::Document>> opened = pdf::Document::open(m_dir / "fields.pdf");
        ASSERT_TRUE(opened) << opened.error().message;
        m_document = opened.value();
        m_reader = std::make_unique<pdf::PageTextReader>(*m_document);
    }
    // pages holds zero-based page numbers of the document, in the order in which the field is
    // searched. The result is empty when the field has no value.
    std::optional<std::string> read(const std::string& setting, std::vector<int> pages) {
        Result<FieldRule> rule = parseFieldRule("Field", setting);
        EXPECT_TRUE(rule) << rule.error().message;
        // readField counts within the given pages, not within the document, and the lambda
        // translates. With pages {1}, its index 0 is the document's second page, which is why the
        // label Ref is found there but not with {0, 1}.
        Result<std::optional<std::string>> found =
            readField(*rule, static_cast<int>(pages.size()),
                      [&](int index) { return m_reader->text(pages[static_cast<size_t>(index)]); });
        EXPECT_TRUE(found) << found.error().message;
        // A failed read also returns an empty optional, but the EXPECT above has already marked
        // the test as failed, so it can't pass for a field without a value.
        return found ? *found : std::nullopt;
    }

    // Members are destroyed in reverse order, so the reader goes before the document it was built
    // on, and the directory object goes last. Keep this order.
    TempDir m_dir;
    std::shared_ptr<pdf::Document> m_document;
    std::unique_ptr<pdf::PageTextReader> m_reader;
};

TEST_F(PageFields, ALabelReadsTheRestOfItsLineOnTheFirstPageAPatternTriesEachPage) {
    // The first line has the label with nothing behind it, so "Invoice No:" must move on to the
    // second line for 4711. The shorter label "Invoice" already finds "No:" on the first line.
    write({PageSpec{{"Invoice No:", "Invoice No: 4711", "Subtotal 5.00", "Total   12.00 EUR",
                     "xroute: anna@example.org"}},
           PageSpec{{"Ref A-77", "Customer C1001 of 2"}}});
    struct Case {
        const char* setting;
        std::vector<int> pages;
        std::optional<std::string> expected;
    };
    // The spaces between a label and its value are dropped: "Total   12.00 EUR" gives "12.00 EUR".
    // In a pattern, ^ and $ match at the ends of a line, since the Total line is the fourth on its
    // page. Of several groups the first one counts, so the pattern with two groups gives C1001 and
    // not 2.
    const std::vector<Case> cases = {
        // The first place where something follows the label.
        {"Invoice No:", {0, 1}, "4711"},
        // Whole words: "Subtotal" is not "Total".
        {"Total", {0, 1}, "12.00 EUR"},
        {"Invoice", {0, 1}, "No:"},
        {"Invoic", {0, 1}, std::nullopt},
        {"xroute:", {0}, "anna@example.org"},
        // Only the first page is searched for a label.
        {"Ref", {0, 1}, std::nullopt},
        {"Ref", {1}, "A-77"},
        {"/Ref (\\S+)/", {0, 1}, "A-77"},
        {"/^Total +(.*)$/", {0, 1}, "12.00 EUR"},
        {"/customer (c\\d+)/i", {0, 1}, "C1001"},
        {"/Customer (C\\d+) of (\\d+)/", {1}, "C1001"},
        // A group that matches nothing is no value.
        {"/Invoice No:( *)/", {0}, std::nullopt},
        {"/Order (\\d+)/", {0, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.setting, c.pages), c.expected) << c.setting;
    }
}

// A read error must come out as an error with its own message. Returned as an empty value, it
// would look like a field that is not on the pages.
TEST(PageFieldsRead, APageThatCannotBeReadIsAnError) {
    Result<FieldRule> rule = parseFieldRule("Field", "/x(y)/");
    ASSERT_TRUE(rule);
    Result<std::optional<std::string>> found =
        readField(*rule, 2, [](int index) -> Result<std::string> {
            if (index == 0) {
                // The first page reads well but has no match, so the pattern goes on to the second
                // page and meets the error there.
                return std::string("nothing here\n");
            }
            return fail(Errc::Unreadable, "Cannot read page 2");
        });
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "Cannot read page 2");
}

TEST(MessageSetupRead, ReadsTheFieldsTheFileNameTheCopiesAndTheTable) {
    TempDir dir;
    // The settings use CRLF line ends and put spaces around some values on purpose; neither may
    // end up in a label or an address.
    tessaro::testing::writeFile(dir / "tso.ini",
                                "[MailClient]\r\nMail=SMTP\r\n[Fields]\r\nInvoice = Invoice No:\r\n"
                                "Ref=/ref (\\d+)/i\r\n[Output]\r\nFileName={Invoice} {name}\r\n"
                                "[Message]\r\nCc=office@example.org;boss@example.org\r\n"
                                "Bcc= archive@example.org \r\nReplyTo=billing@example.org\r\n");
    tessaro::testing::writeFile(dir / "recipients.csv", "key,email\r\nC1,anna@example.org\r\n");
    const MessageSetup setup = MessageSetup::read(dir.path());
    ASSERT_FALSE(setup.problem) << setup.problem->message;
    // settingsError is kept apart from problem: it tells that the settings file could not be read,
    // while problem tells that something in the settings or the table can't be used.
    EXPECT_FALSE(setup.settingsError);
    EXPECT_EQ(setup.settingsFile, dir / "tso.ini");
    // The fields keep the order of the [Fields] section, so they can be checked by index.
    ASSERT_EQ(setup.fields.size(), 2u);
    EXPECT_EQ(setup.fields[0].name, "Invoice");
    EXPECT_EQ(setup.fields[0].label, "Invoice No:");
    EXPECT_EQ(setup.fields[1].name, "Ref");
    EXPECT_TRUE(setup.fields[1].pattern);
    EXPECT_EQ(setup.fileName, "{Invoice} {name}");
    // A semicolon separates the addresses of one setting, and their order is kept.
    EXPECT_EQ(setup.cc, (std::vector<std::string>{"office@example.org", "boss@example.org"}));
    EXPECT_EQ(setup.bcc, std::vector<std::string>{"archive@example.org"});
    EXPECT_EQ(setup.replyTo, std::vector<std::string>{"billing@example.org"});
    ASSERT_TRUE(setup.recipients);
    // The table holds the key as C1, so finding c1 shows that keys are compared without regard to
    // case.
    EXPECT_NE(setup.recipients->find("c1"), nullptr);

    // Without the settings file and the table, nothing is set and nothing is wrong.
    TempDir empty;
    const MessageSetup none = MessageSetup::read(empty.path());
    EXPECT_FALSE(none.problem);
    EXPECT_FALSE(none.settingsError);
    EXPECT_TRUE(none.fields.empty());
    EXPECT_TRUE(none.fileName.empty());
    EXPECT_FALSE(none.recipients);
}

TEST(MessageSetupRead, ASettingThatCannotBeUsedIsTheSetupsProblem) {
    struct Case {
        std::string ini;
        std::string table;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"[Fields]\r\nInvoice=/No (\\d+/\r\n", "",
         "[Fields] in TSO: the pattern of the field Invoice is not a valid regular expression"},
        {"[Fields]\r\nInvoice=No:\r\ninvoice=Ref:\r\n", "",
         "[Fields] in TSO names the field invoice twice."},
        {"[Fields]\r\nPages=Pages:\r\n", "",
         "[Fields] in TSO: the field Pages has the name of a built-in placeholder."},
        {"[Message]\r\nCc=office@example.org;boss@\r\n", "",
         "[Message] Cc in TSO: The e-mail address \"boss@\" is not of the form local@domain."},
        {"[Message]\r\nReplyTo=a@example.org, b@example.org\r\n", "",
         "[Message] ReplyTo in TSO: The e-mail address"},
        {"", "key,email\r\nC1,a@example.org\r\nC1,b@example.org\r\n",
         "holds the key \"C1\" twice: on line 2 and on line 3."},
    };
    for (const Case& c : cases) {
        TempDir dir;
        tessaro::testing::writeFile(dir / "tso.ini", c.ini);
        // Cases with an empty table get no recipients.csv at all, so their problem can come from
        // the settings alone.
        if (!c.table.empty()) {
            tessaro::testing::writeFile(dir / "recipients.csv", c.table);
        }
        const MessageSetup setup = MessageSetup::read(dir.path());
        ASSERT_TRUE(setup.problem) << c.ini;
        std::string expected = c.problem;
        // The messages name the full path of the settings file, which is known only once the
        // directory exists. TSO marks its place in the expected text; the case about the table has
        // no such mark and stays as it is.
        if (std::size_t at = expected.find("TSO"); at != std::string::npos) {
            expected.replace(at, 3, (dir / "tso.ini").string());
        }
        EXPECT_NE(setup.problem->message.find(expected), std::string::npos)
            << setup.problem->message;
    }

    // A settings file that cannot be read refuses only a run that needs it.
    TempDir dir;
    // A directory with the name of the settings file exists but can't be read as a file, which
    // gives a read error without depending on file permissions.
    std::filesystem::create_directory(dir / "tso.ini");
    const MessageSetup unread = MessageSetup::read(dir.path());
    EXPECT_FALSE(unread.problem);
    ASSERT_TRUE(unread.settingsError);
}

// Builds a setup from name and setting pairs without touching the disk. The path below serves the
// error messages, and no check for duplicate names is made here, unlike in MessageSetup::read.
MessageSetup setupWith(const std::vector<std::pair<std::string, std::string>>& fields) {
    MessageSetup setup;
    setup.settingsFile = "/work/tso.ini";
    for (const auto& [name, setting] : fields) {
        Result<FieldRule> rule = parseFieldRule(name, setting);
        EXPECT_TRUE(rule) << rule.error().message;
        setup.fields.push_back(*rule);
    }
    return setup;
}

// A fixed clock makes {date} repeatable. Its text still depends on the local time zone, so tests
// compare with localDate(kClock()) instead of a written date.
const std::function<std::chrono::system_clock::time_point()> kClock = [] {
    return std::chrono::system_clock::from_time_t(1800000000);
};

// Returns null when prepare refuses, after recording the failure, so callers assert the pointer
// before they use it. The document may stay null when no text needs a page.
std::shared_ptr<const LetterMaker> prepared(const MessageSetup& setup, const std::string& subject,
                                            const std::string& body,
                                            const pdf::Document* document = nullptr) {
    // "statements.pdf" is the name that {document} stands for in the texts.
    Result<std::shared_ptr<const LetterMaker>> maker =
        LetterMaker::prepare(setup, subject, body, document, "statements.pdf", kClock);
    EXPECT_TRUE(maker) << maker.error().message;
    return maker ? *maker : nullptr;
}

TEST(Letters, UnknownPlaceholdersAndTheSetupsProblemRefuseTheRun) {
    MessageSetup setup = setupWith({{"Invoice", "Invoice No:"}});
    struct Case {
        std::string subject;
        std::string body;
        std::string fileName;
        std::string error;
    };
    // Each case has one unknown name, in the subject, the body or the file name, and the message
    // must say which of the three holds it. {Invoice} is a known field, so only {Customer} is
    // refused in the last case.
    const std::vector<Case> cases = {
        {"Invoice {Invoce}", "", "",
         "The subject holds the placeholder {Invoce}, which is neither a built-in one"},
        {"Invoice", "Dear {nmae},", "", "The body holds the placeholder {nmae}"},
        {"Invoice", "", "{Invoice} {Customer}",
         "The file name ([Output] FileName in /work/tso.ini) holds the placeholder {Customer}"},
    };
    for (const Case& c : cases) {
        setup.fileName = c.fileName;
        Result<std::shared_ptr<const LetterMaker>> maker =
            LetterMaker::prepare(setup, c.subject, c.body, nullptr, "x.pdf", kClock);
        ASSERT_FALSE(maker) << c.error;
        // Searching backwards from position 0 can match only at the very start, so this demands
        // that the message begins with the expected text.
        EXPECT_EQ(maker.error().message.rfind(c.error, 0), 0u) << maker.error().message;
        EXPECT_NE(maker.error().message.find("nor a field of [Fields] in /work/tso.ini."),
                  std::string::npos);
    }

    // The last case left {Customer} in the file name. It has to go, or the run without
    // placeholders further down would be refused for it.
    setup.fileName.clear();
    setup.settingsError = fail(Errc::Unreadable, "The settings file /work/tso.ini cannot be read.");
    // {Total} might be a field of the file that could not be read, so the read error is reported
    // and not an unknown placeholder.
    Result<std::shared_ptr<const LetterMaker>> unread =
        LetterMaker::prepare(setup, "{Total}", "", nullptr, "x.pdf", kClock);
    ASSERT_FALSE(unread);
    EXPECT_NE(unread.error().message.find("cannot be read"), std::string::npos);
    // A run that needs nothing of the file goes on without it.
    EXPECT_TRUE(LetterMaker::prepare(setup, "Your statement", "", nullptr, "x.pdf", kClock));

    // Unlike settingsError, a problem refuses even a run whose texts hold no placeholder.
    setup.problem = fail(Errc::Invalid, "The recipient table is refused.");
    Result<std::shared_ptr<const LetterMaker>> refused =
        LetterMaker::prepare(setup, "Your statement", "", nullptr, "x.pdf", kClock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The recipient table is refused.");
}

TEST(Letters, TextsWithoutPlaceholdersReadNoPageAndStayAsWritten) {
    const MessageSetup setup = setupWith({{"Invoice", "Invoice No:"}});
    // No document is passed although the setup has a field. That works because none of the texts
    // uses the field, so no page is read for it.
    std::shared_ptr<const LetterMaker> maker =
        prepared(setup, "Your statement {{1}}", "Dear customer,\r\n\r\n{ see } {{x}}");
    ASSERT_TRUE(maker);
    EXPECT_FALSE(maker->readsPages());
    const Letter letter = maker->make(" anna.berg@example.org ", {0, 1});
    EXPECT_FALSE(letter.problem);
    EXPECT_EQ(letter.subject, "Your statement {{1}}");
    EXPECT_EQ(letter.body, "Dear customer,\r\n\r\n{ see } {{x}}");
    // The recipient keeps the value exactly as it was given, outer spaces included. The file stem,
    // made from the value when no file name is set, loses those spaces and the dot in the part
    // before the @.
    EXPECT_EQ(letter.to, std::vector<std::string>{" anna.berg@example.org "});
    EXPECT_EQ(letter.fileStem, "annaberg@example.org");
}

TEST(Letters, BuiltInsFillAndAMissingNameIsNamed) {
    MessageSetup setup;
    // The name uses built-in placeholders only, so neither a field nor a document is needed.
    setup.fileName = "{document} {pages} {date} {value}";
    std::shared_ptr<const LetterMaker> maker =
        prepared(setup, "For {address} ({name|customer})", "Dear {name},");
    ASSERT_TRUE(maker);
    // {pages} is the number of pages and not a list of them: pages 2, 3 and 7 give 3.
    const Letter letter = maker->make("anna@example.org", {2, 3, 7});
    EXPECT_EQ(letter.subject, "For anna@example.org (customer)");
    EXPECT_EQ(letter.fileStem, "statements.pdf 3 " + localDate(kClock()) + " anna@example.org");
    // The subject has a default for the missing name, but the body has none, and that one gap is
    // enough for a problem. The subject and the file stem are filled all the same.
    ASSERT_TRUE(letter.problem);
    EXPECT_EQ(letter.problem->code, Errc::NotFound);
    EXPECT_EQ(letter.problem->message,
              "{name} has no value: the working folder holds no recipients.csv");
}

// The real producers' files, each value's pages read for its fields.
TEST(Letters, FieldsReadFromTheRealProducersFiles) {
    // One text serves both outcomes: the finished subject, or the message of the problem when a
    // field without a default was not found.
    struct Case {
        const char* file;
        std::vector<int> pages;
        std::string subject;  // or the cause when it is missing
    };
    const std::vector<Case> cases = {
        {"groff-statements.pdf", {0}, "Statement 1001: 120.00 EUR"},
        {"groff-statements.pdf", {1}, "Statement 1002: 75.50 EUR"},
        {"cairo-statements.pdf", {2}, "Statement 1003: 9.99 EUR"},
        // The label is read on a value's first page only, the pattern on each.
        {"cairo-statements.pdf", {3, 0}, "Statement 1001: none"},
        {"ghostscript-invoices.pdf", {0}, "Invoice 2001: 10.00"},
        {"ghostscript-invoices.pdf", {2}, "Invoice 2003: 30.00"},
        {"ghostscript-invoices.pdf", {1}, "the field Total was not found on its pages"},
        {"libreoffice-invoices.pdf", {0}, "Invoice 3001: 12.50"},
        {"libreoffice-invoices.pdf", {1}, "Invoice 3002: 7.00"},
        // The label is on the value's first page only; the pattern finds its
        // total on the second.
        {"libreoffice-invoices.pdf", {2, 0}, "the field Number was not found on its pages"},
    };
    for (const Case& c : cases) {
        // Page numbers are zero-based in the cases and shown from 1 in the trace.
        SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.pages.front() + 1));
        Result<std::shared_ptr<pdf::Document>> document =
            pdf::Document::open(std::filesystem::path(TESSARO_TEST_DATA_DIR) / c.file);
        ASSERT_TRUE(document) << document.error().message;
        const bool invoices = std::string(c.file).find("invoices") != std::string::npos;
        const bool libreOffice = std::string(c.file).rfind("libreoffice", 0) == 0;
        // The file name selects the rules. libreOffice is asked first because that file's name
        // also contains "invoices" and would otherwise get the other invoice rules.
        const MessageSetup setup =
            libreOffice ? setupWith({{"Number", "Invoice No:"}, {"Total", "/Total: ([\\d.]+)/"}})
            : invoices  ? setupWith({{"Number", "/^Invoice (\\d+)/"}, {"Total", "Total"}})
                        : setupWith({{"Customer", "/customer (\\d+)/"}, {"Due", "Amount due:"}});
        // Only Due has a default, so a missing Due becomes "none", while a missing Number or Total
        // makes a problem. prepare takes a plain pointer and the pages come later with make, so
        // document has to stay alive until the letter is made.
        std::shared_ptr<const LetterMaker> maker = prepared(
            setup, invoices ? "Invoice {Number}: {Total}" : "Statement {Customer}: {Due|none}", "",
            document->get());
        ASSERT_TRUE(maker);
        EXPECT_TRUE(maker->readsPages());
        const Letter letter = maker->make("anna@example.org", c.pages);
        if (letter.problem) {
            EXPECT_EQ(letter.problem->message, c.subject);
        } else {
            EXPECT_EQ(letter.subject, c.subject);
        }
    }
}

TEST(Letters, ATableKeyRoutesToItsRowAndOtherValuesMustBeAddresses) {
    MessageSetup setup;
    setup.cc = {"office@example.org"};
    setup.bcc = {"archive@example.org"};
    setup.replyTo = {"billing@example.org"};
    // The second argument is the path used in messages; the table itself comes from the text.
    // Cells hold several addresses separated by semicolons, and the cc and name cells of C1002 are
    // empty.
    Result<RecipientTable> table = RecipientTable::parse(
        "key,email,cc,name\r\n"
        "C1001,anna@example.org; anna.b@example.org,OFFICE@example.org;boss@example.org,Anna "
        "Berg\r\n"
        "C1002,bob@example.org,,\r\n",
        "/work/recipients.csv");
    ASSERT_TRUE(table) << table.error().message;
    // The table is moved into the setup, so it must not be read through table afterwards.
    setup.recipients = std::move(*table);
    std::shared_ptr<const LetterMaker> maker = prepared(setup, "For {name|you} at {address}", "");
    ASSERT_TRUE(maker);

    // The leading space and the small c don't keep the value from matching the key C1001.
    const Letter anna = maker->make(" c1001", {0});
    EXPECT_FALSE(anna.problem);
    EXPECT_EQ(anna.to, (std::vector<std::string>{"anna@example.org", "anna.b@example.org"}));
    // The setup and the row both name the office address in different case, and it appears once,
    // in the row's spelling.
    EXPECT_EQ(anna.cc, (std::vector<std::string>{"OFFICE@example.org", "boss@example.org"}));
    EXPECT_EQ(anna.bcc, std::vector<std::string>{"archive@example.org"});
    EXPECT_EQ(anna.replyTo, std::vector<std::string>{"billing@example.org"});
    EXPECT_EQ(anna.name, "Anna Berg");
    // With several recipients, {address} joins them with a comma and a space.
    EXPECT_EQ(anna.subject, "For Anna Berg at anna@example.org, anna.b@example.org");
    ASSERT_TRUE(anna.row);
    EXPECT_EQ(anna.row->line, 2);
    // The stem follows the routing value as it was given, trimmed, and not the spelling of the key
    // in the table.
    EXPECT_EQ(anna.fileStem, "c1001");

    // An empty name cell counts as no name, so the default "you" is used.
    const Letter bob = maker->make("C1002", {0});
    EXPECT_EQ(bob.subject, "For you at bob@example.org");

    // A value that is no key but a valid address is its own recipient, and the letter then has no
    // row.
    const Letter address = maker->make("carol@example.org", {0});
    EXPECT_FALSE(address.problem);
    EXPECT_EQ(address.to, std::vector<std::string>{"carol@example.org"});
    EXPECT_FALSE(address.row);

    // Having neither form concerns this one value, so it is a problem of its letter and the maker
    // stays usable.
    const Letter unknown = maker->make("C9999", {0});
    ASSERT_TRUE(unknown.problem);
    EXPECT_EQ(unknown.problem->code, Errc::Invalid);
    EXPECT_EQ(unknown.problem->message,
              "it is neither an e-mail address nor a key of /work/recipients.csv");
}

TEST(Letters, AFileNameNeedsItsFieldsAndASafeStem) {
    MessageSetup setup = setupWith({{"Invoice", "Invoice No:"}});
    struct Case {
        std::string fileName;
        std::string invoice;  // "" when the page has none
        std::optional<std::string> stem;
        std::optional<std::string> stemProblem;
    };
    // The fixed part has 8 + 187 + 1 = 196 bytes. With 4711 the stem reaches exactly 200 bytes and
    // is accepted, with 47110 it has 201 and is refused.
    const std::string longName = "Invoice " + std::string(187, 'x') + " {Invoice}";
    // A missing field leaves no stem at all, while an unusable stem is kept next to its
    // stemProblem. Spaces around the whole file name are dropped.
    const std::vector<Case> cases = {
        {"  Invoice {Invoice}  ", "4711", "Invoice 4711", std::nullopt},
        {"  Invoice {Invoice}  ", "", std::nullopt, std::nullopt},
        {"Invoice {Invoice}", "2027/01", "Invoice 2027/01",
         "the file name would hold a path separator"},
        {longName, "4711", "Invoice " + std::string(187, 'x') + " 4711", std::nullopt},
        {longName, "47110", "Invoice " + std::string(187, 'x') + " 47110",
         "the file name made from [Output] FileName would be longer than 200 bytes"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName.substr(0, 20) + " " + c.invoice);
        std::vector<std::string> lines = {"xroute: anna@example.org"};
        // Without a number the whole line is left out, so the label is not on the page at all.
        if (!c.invoice.empty()) {
            lines.push_back("Invoice No: " + c.invoice);
        }
        // Each round overwrites the same file. The document and the maker of the round before are
        // gone by then, as they live inside the loop.
        tessaro::testing::writePdf(dir / "one.pdf", {PageSpec{lines}});
        Result<std::shared_ptr<pdf::Document>> document = pdf::Document::open(dir / "one.pdf");
        ASSERT_TRUE(document);
        // Set this before prepare, which checks the placeholders of the file name. Subject and
        // body have none here, so the file name alone causes the page to be read.
        setup.fileName = c.fileName;
        std::shared_ptr<const LetterMaker> maker =
            prepared(setup, "Statement", "", document->get());
        ASSERT_TRUE(maker);
        const Letter letter = maker->make("anna@example.org", {0});
        EXPECT_EQ(letter.fileStem, c.stem);
        EXPECT_EQ(letter.fileStemProblem, c.stemProblem);
        // Only the missing field is a problem of the letter. A path separator or an excessive
        // length is reported in fileStemProblem and leaves problem empty.
        EXPECT_EQ(letter.problem.has_value(), c.invoice.empty());
        if (letter.problem) {
            EXPECT_EQ(letter.problem->message, "the field Invoice was not found on its pages");
        }
    }
}

}  // namespace
}  // namespace tessaro::burst
