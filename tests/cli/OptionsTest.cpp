/*
 * Runs parseArguments on whole argument lists and checks either the CliOptions it yields or the
 * message of the error it returns, then compares shellQuoted and versionText with exact strings.
 * Accepted and refused command lines sit in two tables, walked by loops that trace the arguments
 * of the row at hand. Separate tests cover what the tables leave out: the values stored for the
 * options, and the difference between an option given empty and one not given. The parser is
 * called directly, so no process is started and the folders and PDFs named need not exist.
 */
#include <gtest/gtest.h>

#include "cli/Options.h"
#include "cli/ShellQuote.h"

namespace tessaro::cli {
namespace {

// An accepted command line, without the program name. The file is empty for commands that take
// none, and for watch too, whose operand is a folder and must not end up in file.
struct GoodCase {
    std::vector<std::string> args;
    Command command;
    std::string file;
};

TEST(ParseArguments, AcceptsEachCommandWithItsOptions) {
    // Options may stand before or after the command and its file. After "--" a word is an operand
    // even if it starts with dashes, and a lone "-" is accepted as the file. Arguments are read
    // from the left: "--help" first hides the unknown option behind it, while the table of
    // refusals has "--bogus" before "--help" and expects the error.
    const std::vector<GoodCase> cases = {
        {{"values", "in.pdf"}, Command::Values, "in.pdf"},
        {{"--home", "/h", "list", "in.pdf"}, Command::List, "in.pdf"},
        {{"list", "in.pdf", "--home=/h"}, Command::List, "in.pdf"},
        {{"process", "in.pdf", "--subject", "S", "--body", "B", "--template", "T.txt", "--header",
          "--only", "a@b.org", "--outbox", "/o"},
         Command::Process,
         "in.pdf"},
        {{"process", "--body-file", "b.txt", "in.pdf"}, Command::Process, "in.pdf"},
        {{"print", "in.pdf", "--header"}, Command::Print, "in.pdf"},
        {{"process", "--", "--odd-name.pdf"}, Command::Process, "--odd-name.pdf"},
        {{"values", "-"}, Command::Values, "-"},
        {{"init"}, Command::Init, ""},
        {{"setup", "--client", "SMTP", "--server", "h:587", "--password-stdin"},
         Command::Setup,
         ""},
        {{"check", "--home=/h"}, Command::Check, ""},
        {{"watch", "drop", "--template", "T.txt", "--outbox", "o", "--header", "--strict"},
         Command::Watch,
         ""},
        {{"--help", "--bogus"}, Command::Help, ""},
        {{"-h"}, Command::Help, ""},
        {{"--version"}, Command::Version, ""},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result<CliOptions> parsed = parseArguments(c.args);
        // Stops the test here on a refusal, since the lines below read the parsed options, which
        // exist only on success.
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed->command, c.command);
        EXPECT_EQ(parsed->file.string(), c.file);
    }
}

TEST(ParseArguments, KeepsEveryValueAsGiven) {
    // Mixes both ways of giving a value: "--subject=" carries an empty one after the equals sign,
    // while "--body" takes the next word whatever it looks like.
    Result<CliOptions> parsed = parseArguments(
        {"--home", "/work", "process", "in.pdf", "--subject=", "--body", "-x-", "--template",
         "Reminder.txt", "--only", "Anna@Example.org", "--outbox", "out", "--header", "--strict"});
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->home->string(), "/work");
    EXPECT_EQ(*parsed->subject, "");  // given empty is not "not given"
    EXPECT_EQ(*parsed->body, "-x-");  // a value may start with a dash
    EXPECT_EQ(*parsed->templateName, "Reminder.txt");
    EXPECT_EQ(*parsed->only, "Anna@Example.org");
    EXPECT_EQ(parsed->outbox->string(), "out");
    EXPECT_TRUE(parsed->header);
    EXPECT_TRUE(parsed->strict);
    EXPECT_FALSE(parsed->bodyFile.has_value());

    Result<CliOptions> bare = parseArguments({"process", "in.pdf"});
    ASSERT_TRUE(bare.ok());
    // These tests ask whether a value is present, not what it holds: a subject given as "" would
    // count as set and fail here.
    EXPECT_FALSE(bare->subject || bare->body || bare->only || bare->outbox || bare->home);
    EXPECT_FALSE(bare->header);
    EXPECT_FALSE(bare->strict);
}

// A refused command line with a piece of the message it must produce. Matching a piece leaves the
// rest of the wording free to change.
struct BadCase {
    std::vector<std::string> args;
    std::string messagePart;
};

TEST(ParseArguments, RefusesBadUsageWithAReason) {
    // Whether an empty value is refused depends on the option: "--outbox=", "--client=" and an
    // empty "--home" are errors, while "--subject=" and "--server=" are accepted in the tests for
    // stored values. An option known to the parser is still refused when the command has no use
    // for it, as with "--header" after values.
    const std::vector<BadCase> cases = {
        {{}, "missing command"},
        {{"--home", "/h"}, "missing command"},
        {{"burst", "in.pdf"}, "unknown command 'burst'"},
        {{"process"}, "missing FILE.pdf"},
        {{"values", "a.pdf", "b.pdf"}, "unexpected argument 'b.pdf'"},
        {{"process", "in.pdf", "--bogus"}, "unknown option '--bogus'"},
        {{"process", "in.pdf", "-s", "x"}, "unknown option '-s'"},
        {{"process", "in.pdf", "--bogus", "--help"}, "unknown option '--bogus'"},
        {{"process", "in.pdf", "--subject"}, "'--subject' needs a value"},
        {{"process", "in.pdf", "--header=yes"}, "'--header' takes no value"},
        {{"process", "in.pdf", "--subject", "a", "--subject", "b"}, "given twice"},
        {{"process", "in.pdf", "--body", "b", "--body-file", "f"}, "cannot be used together"},
        {{"process", "in.pdf", "--template", "../x.txt"}, "not a path"},
        {{"process", "in.pdf", "--outbox="}, "non-empty"},
        {{"--home", "", "values", "in.pdf"}, "non-empty"},
        {{"values", "in.pdf", "--header"}, "'--header' does not apply to 'values'"},
        {{"list", "in.pdf", "--only", "a@b.org"}, "does not apply to 'list'"},
        {{"print", "in.pdf", "--subject", "x"}, "does not apply to 'print'"},
        {{"print", "in.pdf", "--outbox", "o"}, "does not apply to 'print'"},
        {{"print", "in.pdf", "--strict"}, "'--strict' does not apply to 'print'"},
        {{"resend", "run", "--strict"}, "'--strict' does not apply to 'resend'"},
        {{"watch"}, "missing DIR argument for 'watch'"},
        {{"watch", ""}, "the DIR argument of 'watch' is empty"},
        {{"check", "x"}, "unexpected argument 'x'"},
        {{"init", "a", "--home", "b"}, "either as DIR or with '--home'"},
        {{"watch", "d", "--resume"}, "'--resume' does not apply to 'watch'"},
        {{"watch", "d", "--only", "a@b.org"}, "'--only' does not apply to 'watch'"},
        {{"process", "in.pdf", "--client", "SMTP"}, "'--client' does not apply to 'process'"},
        {{"setup", "--client", "Outlook"}, "takes SMTP, OL or OE"},
        {{"setup", "--client="}, "non-empty"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result<CliOptions> parsed = parseArguments(c.args);
        // Must hold before error() is read below, as a successful result has no error to show.
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().message.find(c.messagePart), std::string::npos)
            << parsed.error().message;
    }
}

TEST(ParseArguments, KeepsTheFoldersAndMailSettingsOfTheNewCommands) {
    Result<CliOptions> init = parseArguments({"init", "/work/new"});
    ASSERT_TRUE(init.ok()) << init.error().message;
    EXPECT_EQ(init->folder->string(), "/work/new");
    // Without DIR the folder stays unset instead of being filled with a default, so a caller can
    // tell the two forms of init apart.
    EXPECT_FALSE(parseArguments({"init"})->folder.has_value());

    // The client code is stored as the channels compare it: in capitals.
    Result<CliOptions> setup = parseArguments(
        {"setup", "--client", "smtp", "--server=", "--user", "anna", "--from", "a@b.org"});
    ASSERT_TRUE(setup.ok()) << setup.error().message;
    EXPECT_EQ(*setup->client, "SMTP");
    EXPECT_EQ(*setup->server, "");  // given empty clears the stored one
    EXPECT_EQ(*setup->user, "anna");
    EXPECT_FALSE(setup->security || setup->sendmail || setup->passwordStdin);
}

TEST(ShellQuoted, QuotesWhatAShellWouldSplitOrExpand) {
    // Inside single quotes a shell can't escape a quote, so anna's closes the quoted part, adds \'
    // and opens a new one: '/srv/anna'\''s'. The empty text needs '' or the word would vanish from
    // the command line, and quoting $HOME keeps it from being expanded. A plain path stays bare.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/anna/tessaro", "/home/anna/tessaro"},
        {"/home/anna/My Documents", "'/home/anna/My Documents'"},
        {"/srv/anna's", "'/srv/anna'\\''s'"},
        {"$HOME/x", "'$HOME/x'"},
        {"", "''"},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(shellQuoted(text), quoted) << text;
    }
}

TEST(VersionText, NamesTheVersionAndTheApplicationTitle) {
    // The version appears in two forms, 2.1.0 and 2.1, and the whole text is compared, so a
    // version change has to be made here as well.
    EXPECT_EQ(versionText(), "tessaro-cli 2.1.0\nTessaro Version 2.1 For Linux\n");
}

}  // namespace
}  // namespace tessaro::cli
