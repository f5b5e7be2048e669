/*
 * Runs the command line program as a separate process against a fresh temporary root and checks
 * its exit status, its two output streams and the files it leaves behind. The fixture owns the
 * paths and the key file setting. A test either has init build the working folder or lays out the
 * broken folder it needs, then issues commands through run. The stored settings are checked both
 * as raw text and through the settings functions, called in the test process itself, so both sides
 * need the same key file. The mail tests also need the local SMTP server that loadServerEnv
 * describes.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cstdlib>
#include <string>
#include <vector>

#include "CliProcess.h"
#include "mail/MailTestSupport.h"
#include "settings/Password.h"
#include "settings/Settings.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;

// An empty part counts as found, so an expectation has to name some text to prove anything.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The mask drops the file type, so a regular file with st_mode 0100600 gives 0600. A path that
// cannot be read gives 0, which no expected mode here equals, so a missing file fails the
// comparison too.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0;
}

// Opens the file as a real PDF: QPDF throws on one it cannot read, and that fails the test instead
// of giving a count.
int pageCount(const fs::path& pdf) {
    QPDF doc;
    doc.processFile(pdf.string().c_str());
    return static_cast<int>(QPDFPageDocumentHelper(doc).getAllPages().size());
}

// A temporary root with a key file of its own for the protected passwords,
// and a working folder path (not made) in it.
class CliSetup : public ::testing::Test {
  protected:
    // The variable must be set before a command starts or a password is read back in this process,
    // since both take the key from it.
    void SetUp() override {
        ::setenv("TESSARO_KEY_FILE", (m_root / "key").c_str(), 1);
        // Only the folder the commands run in is made. The home path stays absent, because init
        // has to create it and one test depends on its being missing.
        fs::create_directories(m_work);
    }
    // The environment outlives the fixture, so without this a later test in the same process would
    // inherit a key path inside a removed folder.
    void TearDown() override { ::unsetenv("TESSARO_KEY_FILE"); }

    // The home option goes in front of the command: {"check"} becomes --home, the home path,
    // check. The vector is taken by value, so the caller's list stays as it was; a null input
    // means that nothing is handed over for standard input.
    CliResult run(std::vector<std::string> args, const std::string* input = nullptr) {
        args.insert(args.begin(), {"--home", m_home.string()});
        return runTessaroCli(args, m_work, input);
    }
    // Init takes the folder as its own argument, not through --home. The check is an EXPECT
    // because gtest's ASSERT macros work only in functions that return void.
    CliResult init() {
        CliResult made = runTessaroCli({"init", m_home.string()}, m_work);
        EXPECT_EQ(made.status, 0) << made.err;
        return made;
    }
    std::string settingsText() const { return readFile(m_home / "tso.ini"); }

    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order of their declaration.
    TempDir m_root;
    fs::path m_home = m_root / "home";
    fs::path m_work = m_root / "work";
};

TEST_F(CliSetup, InitMakesAPrivateWorkingFolderThatARunUsesAsItStands) {
    CliResult made = init();
    for (const fs::path& folder : {m_home, m_home / "Templates"}) {
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    for (const fs::path& file :
         {m_home / "header.pdf", m_home / "tso.ini", m_home / "Templates" / "Default.txt"}) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    // It says what to edit next, by path, and how to set up the mail.
    EXPECT_TRUE(contains(made.out, (m_home / "header.pdf").string())) << made.out;
    EXPECT_TRUE(contains(made.out, (m_home / "Templates" / "Default.txt").string()));
    EXPECT_TRUE(contains(made.out, "setup --client SMTP"));
    EXPECT_TRUE(contains(made.out, "--password-stdin"));

    // No mail channel is set yet: a run saves each file and mails nothing,
    // with the default template's subject and the sample cover in front.
    writePdf(m_work / "in.pdf", {PageSpec{{"Statement", "xroute: anna@example.org"}}});
    CliResult preview = run({"preview", (m_work / "in.pdf").string()});
    EXPECT_EQ(preview.status, 0) << preview.err;
    EXPECT_TRUE(contains(preview.out, "Subject: Your documents")) << preview.out;
    // A missing mail client is reported on the error stream but does not fail the run, so the
    // status stays 0 and the saved file can be checked.
    CliResult processed = run({"process", (m_work / "in.pdf").string(), "--header"});
    EXPECT_EQ(processed.status, 0) << processed.err;
    EXPECT_TRUE(contains(processed.err, "no mail client is set")) << processed.err;
    // The two pages are the one page of the input plus the cover that --header puts in front. The
    // file name is the address without its dot.
    EXPECT_EQ(pageCount(m_home / "anna@exampleorg.pdf"), 2);
}

TEST_F(CliSetup, InitChangesNothingInAFolderThatIsSetUpAndNamesWhatIsThere) {
    struct Case {
        std::string piece;  // relative to the working folder
    };
    // The upper-case TSO.INI is a case of its own: a settings file in other letter case must also
    // stop init.
    const std::vector<Case> cases = {
        {"tso.ini"}, {"TSO.INI"}, {"header.pdf"}, {"Templates/Default.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.piece);
        fs::remove_all(m_home);
        // Makes the home folder, and for Templates/Default.txt the Templates folder inside it as
        // well.
        fs::create_directories((m_home / c.piece).parent_path());
        writeFile(m_home / c.piece, "mine");
        CliResult refused = runTessaroCli({"init", m_home.string()}, m_work);
        EXPECT_EQ(refused.status, 2);
        EXPECT_TRUE(contains(refused.err, (m_home / c.piece).string())) << refused.err;
        EXPECT_EQ(readFile(m_home / c.piece), "mine");
        // Counts regular files at any depth, so the planted file alone gives 1 and one more file
        // written by init would give 2. Folders are not counted.
        size_t entries = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_home)) {
            entries += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(entries, 1u);
    }
    // Not a folder at all.
    fs::remove_all(m_home);
    writeFile(m_home, "a file");
    CliResult onFile = runTessaroCli({"init", m_home.string()}, m_work);
    EXPECT_EQ(onFile.status, 2);
    EXPECT_TRUE(contains(onFile.err, m_home.string() + " is there and is not a folder"));
}

TEST_F(CliSetup, AMissingPieceIsNamedByThePathLookedAt) {
    writePdf(m_work / "in.pdf", {PageSpec{{"Statement", "xroute: anna@example.org"}}});
    const std::string input = (m_work / "in.pdf").string();

    // No working folder: every command that works in it says where it looked.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"process", input, "--subject", "S"},
                                               {"report"},
                                               {"setup", "--client", "OL"},
                                               {"check"},
                                               {"watch", m_work.string()}}) {
        SCOPED_TRACE(args[0]);
        CliResult missing = run(args);
        EXPECT_EQ(missing.status, 2);
        EXPECT_TRUE(contains(missing.err, "the working folder " + m_home.string() +
                                              " (given with --home) does not exist"))
            << missing.err;
        EXPECT_TRUE(contains(missing.err, "tessaro-cli init " + m_home.string()));
        // Checked after each command, so none of them may create the folder as a side effect of
        // failing.
        EXPECT_FALSE(fs::exists(m_home));
    }

    // An empty one: the template and the cover, each by its path.
    fs::create_directories(m_home);
    CliResult bare = run({"process", input});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(contains(bare.err, "Please check your Tessaro Directory.")) << bare.err;
    // The line break pins the end of the path. Without it, a message that names
    // Templates/Default.txt would match as well.
    EXPECT_TRUE(contains(bare.err, "looked for " + (m_home / "Templates").string() + "\n"));
    fs::create_directories(m_home / "Templates");
    // With the Templates folder there, the path looked for moves on to the default template, even
    // though a subject is given. The same run must also name the missing cover, so both gaps show
    // at once.
    CliResult noCover = run({"process", input, "--subject", "S"});
    EXPECT_EQ(noCover.status, 2);
    EXPECT_TRUE(contains(noCover.err,
                         "looked for " + (m_home / "Templates" / "Default.txt").string() + "\n"))
        << noCover.err;
    EXPECT_TRUE(contains(noCover.err, "no cover document at " + (m_home / "header.pdf").string()))
        << noCover.err;
}

// The password travels to the working folder protected, as the window
// stores it, and the run reads it back to log in.
TEST_F(CliSetup, SetupStoresThePasswordProtectedAndARunLogsInWithIt) {
    ServerEnv env;
    loadServerEnv(env);
    init();
    // The line break ends the line on standard input and is not part of the password: the value
    // loaded back below equals the one without it.
    const std::string password = env.password + "\n";
    CliResult setup =
        run({"setup", "--client", "smtp", "--server", "127.0.0.1:" + std::to_string(env.plainPort),
             "--user", env.user, "--from", "office@example.test", "--password-stdin"},
            &password);
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_TRUE(contains(setup.out, "password:    stored protected")) << setup.out;
    const std::string stored = settingsText();
    EXPECT_FALSE(contains(stored, env.password));
    EXPECT_TRUE(contains(stored, "Mail=SMTP\n"));  // the code as the channel compares it
    EXPECT_TRUE(contains(stored, std::string("pass=") + settings::kProtectedMarker));
    EXPECT_EQ(modeOf(m_home / "tso.ini"), 0600u);
    // Compared inside EXPECT_TRUE, so a failure prints the expression and not the two values, as
    // EXPECT_EQ would.
    EXPECT_TRUE(settings::loadMailSetup(m_home).password == env.password);

    // An address of its own for this run, so that the count of one below cannot include another
    // test's message.
    const std::string to = uniqueAddress();
    writePdf(m_work / "in.pdf", {PageSpec{{"Statement", "xroute: " + to}}});
    CliResult sent = run({"process", (m_work / "in.pdf").string()});
    EXPECT_EQ(sent.status, 0) << sent.err;
    const std::vector<Received> received = receivedFor(env, "plain", to);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].authenticated);

    // A later setup changes what it is given and keeps the rest, the
    // password included.
    CliResult from = run({"setup", "--from", "desk@example.test", "--security", "none"});
    ASSERT_EQ(from.status, 0) << from.err;
    const settings::MailSetupValues after = settings::loadMailSetup(m_home);
    EXPECT_EQ(after.from, "desk@example.test");
    EXPECT_EQ(after.user, env.user);
    EXPECT_EQ(after.mailServer, "127.0.0.1:" + std::to_string(env.plainPort));
    EXPECT_TRUE(after.password == env.password);
    EXPECT_EQ(settings::read(m_home, settings::kSecurity), "none");

    // The security as Mail Setup stores it, the server written so the
    // channel reads the same: TLS from the start is smtps://.
    const std::string plain = "127.0.0.1:" + std::to_string(env.plainPort);
    ASSERT_EQ(run({"setup", "--security", "tls"}).status, 0);
    EXPECT_EQ(settings::read(m_home, settings::kSecurity), "tls");
    EXPECT_EQ(settings::read(m_home, settings::kMailServer), "smtps://" + plain);
    const std::string before = settingsText();
    CliResult clash = run({"setup", "--security", "starttls"});
    EXPECT_EQ(clash.status, 64);
    EXPECT_TRUE(contains(clash.err, "TLS from the start")) << clash.err;
    EXPECT_EQ(settingsText(), before);
    ASSERT_EQ(run({"setup", "--security", "starttls", "--server", plain}).status, 0);
    EXPECT_EQ(settings::read(m_home, settings::kMailServer), plain);
    EXPECT_TRUE(settings::loadMailSetup(m_home).password == env.password);
}

TEST_F(CliSetup, SetupRefusesWhatItCannotStoreAndWritesNothing) {
    init();
    writeFile(m_home / "tso.ini",
              "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.test\nuser=anna\n"
              "pass=tessaro-secretbox:bm53RITsrLJvb7itoaK=\nfrom=anna@example.test\n");
    const std::string before = settingsText();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Status 64 goes with options that are wrong or do not fit together or the stored client,
    // status 2 with something that fails outside the command line: a program that is not there or
    // a password that cannot be read back.
    const std::vector<Case> cases = {
        {{"setup", "--client", "Outlook"}, 64, "takes SMTP, OL or OE"},
        {{"setup", "--client", "OL", "--server", "x"}, 64, "add --client SMTP"},
        {{"setup", "--sendmail", "/bin/true"}, 64, "not of SMTP"},
        {{"setup", "--security", "maybe"}, 64, "none, starttls or tls"},
        {{"setup", "--client", "OE", "--sendmail", "/nonexistent/sendmail"},
         2,
         "/nonexistent/sendmail"},
        // The stored password cannot be read back: writing the rest would
        // store an empty one over it.
        {{"setup", "--user", "ben"}, 2, "--password-stdin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CliResult refused = run(c.args);
        EXPECT_EQ(refused.status, c.status) << refused.err;
        EXPECT_TRUE(contains(refused.err, c.says)) << refused.err;
        EXPECT_EQ(settingsText(), before);
    }
    // Without options it shows what is stored, never the password.
    CliResult shown = run({"setup"});
    // Showing the settings succeeds although the stored password cannot be read back.
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(contains(shown.out, "mail.example.test")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "stored protected"));
    EXPECT_EQ(settingsText(), before);
}

TEST_F(CliSetup, CheckSaysWhatWorksAndWhatDoesNot) {
    ServerEnv env;
    loadServerEnv(env);
    init();
    const fs::path msmtp = m_root / "sendmail";
    writeFile(m_root / "msmtprc", "account default\nhost 127.0.0.1\nport " +
                                      std::to_string(env.plainPort) + "\nauth plain\nuser " +
                                      env.user + "\npassword " + env.password +
                                      "\ntls off\nfrom office@example.test\n");
    ::chmod((m_root / "msmtprc").c_str(), 0600);
    // The script passes its arguments on unchanged and adds only the configuration file. Through
    // exec, the exit status of msmtp becomes that of the script.
    writeFile(msmtp,
              "#!/bin/sh\nexec /usr/bin/msmtp -C '" + (m_root / "msmtprc").string() + "' \"$@\"\n");
    ::chmod(msmtp.c_str(), 0700);
    // The server comes last and stops after the colon, so that each case can append its port and
    // then its password line.
    const std::string smtp = "[MailClient]\nMail=SMTP\n[SMTP]\nuser=" + env.user +
                             "\nfrom=office@example.test\nMailServer=127.0.0.1:";
    struct Case {
        const char* name;
        std::string settings;
        int status;
        std::string says;  // on the output when it works, else on the error stream
    };
    const std::vector<Case> cases = {
        {"the server and login",
         smtp + std::to_string(env.plainPort) + "\npass=" + env.password + "\n", 0, "Works: "},
        {"a refused login",
         smtp + std::to_string(env.plainPort) + "\npass=wrong-" + env.password + "\n", 1,
         "does not work (at login)"},
        {"no server there", smtp + std::to_string(env.closedPort) + "\npass=x\n", 1,
         "does not work (at connection)"},
        {"the sendmail program", "[MailClient]\nMail=OL\nSendmail=" + msmtp.string() + "\n", 0,
         "Works: "},
        {"a sendmail program that is not there",
         "[MailClient]\nMail=OE\nSendmail=/nonexistent/sendmail\n", 1, "/nonexistent/sendmail"},
        {"no mail client", "[MailClient]\nMail=\n", 1, "no mail client is set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole file, so no case sees settings of the one before.
        writeFile(m_home / "tso.ini", c.settings);
        CliResult checked = run({"check"});
        EXPECT_EQ(checked.status, c.status) << checked.out << checked.err;
        EXPECT_TRUE(contains(c.status == 0 ? checked.out : checked.err, c.says))
            << checked.out << checked.err;
        // A password in clear is a warning, with the command that protects it.
        const bool clear = contains(c.settings, "pass=");
        // Compares two truth values, so the warning must appear when the settings hold a password
        // line and must be absent when they do not.
        EXPECT_EQ(contains(checked.err, "stands in clear in " + (m_home / "tso.ini").string()),
                  clear)
            << checked.err;
        if (clear) {
            EXPECT_TRUE(contains(
                checked.err, "tessaro-cli --home " + m_home.string() + " setup --password-stdin"));
            // The prefix occurs only in the password of the refused login; finding it on either
            // stream would mean that the password was printed.
            EXPECT_FALSE(contains(checked.out + checked.err, "wrong-"));
        }
    }

    // Once setup protected it, the same check works without the warning.
    writeFile(m_home / "tso.ini", cases[0].settings);
    const std::string password = env.password + "\n";
    // Only the password is given, so the server, user and sender of the first case stay stored,
    // and the next check can log in with them.
    ASSERT_EQ(run({"setup", "--password-stdin"}, &password).status, 0);
    CliResult protectedCheck = run({"check"});
    EXPECT_EQ(protectedCheck.status, 0) << protectedCheck.err;
    EXPECT_FALSE(contains(protectedCheck.err, "stands in clear")) << protectedCheck.err;
}

}  // namespace
}  // namespace tessaro::testing
