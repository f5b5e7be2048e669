/*
 * The tests build real files, folders and links in a temporary folder, have LoadTemplate or
 * InitTemplates read them, and compare what comes back. LoadTemplate turns one file into a subject
 * and a body, plus an HTML part when one lies beside it, and reports failure through its Result.
 * InitTemplates works one level up: it finds the templates folder, lists the names in it and loads
 * the default template. Its found flag, name list and load result are checked separately because
 * they can disagree.
 */
#include "settings/Templates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "TestEnv.h"
#include "support/TempDir.h"

namespace tessaro::settings {
namespace {

using namespace testing;
// A line sets the subject only when its first eight characters are SUBJECT: in upper or lower
// case, and it is then left out of the body. The remaining lines are joined again with CRLF, so a
// last line without a line end gains one: the lines Dear, SUBJECT:S and Bye give Dear CRLF Bye
// CRLF.
TEST(LoadTemplate, SubjectAndBody) {
    struct Case {
        const char* name;
        // Raw file bytes, NUL included. The UTF-16 rows pass a length because a bare literal would
        // stop at its first NUL; 32 is the 2-byte mark plus 15 characters of 2 bytes.
        std::string text;
        // Expected results are UTF-8 whatever the file used. Bytes that are not valid UTF-8 are
        // read as Windows-1252, so the single byte 0x80 becomes the three bytes of the euro sign.
        std::string subject;
        std::string body;
    } cases[] = {
        {"empty file", "", kSubjectPlaceholder, ""},
        {"only the subject word", "SUBJECT:", "", ""},
        {"lower case qualifies", "subject:Your statement\r\nDear customer\r\n", "Your statement",
         "Dear customer\r\n"},
        {"mixed case, blanks kept", "SuBjEcT: Hi \r\n", " Hi ", ""},
        {"blank before the word", " SUBJECT:x\r\n", kSubjectPlaceholder, " SUBJECT:x\r\n"},
        {"letter before the colon", "SUBJECTS:x\r\n", kSubjectPlaceholder, "SUBJECTS:x\r\n"},
        {"shorter than eight", "SUBJECT\r\n", kSubjectPlaceholder, "SUBJECT\r\n"},
        {"last subject wins", "SUBJECT:one\r\nSUBJECT:two\r\n", "two", ""},
        {"empty line kept", "Text\r\n\r\n", kSubjectPlaceholder, "Text\r\n\r\n"},
        {"body before the subject keeps its place", "Dear\r\nSUBJECT:S\r\nBye", "S",
         "Dear\r\nBye\r\n"},
        {"LF line ends", "SUBJECT:S\nline 1\nline 2\n", "S", "line 1\r\nline 2\r\n"},
        {"CR line ends", "SUBJECT:S\rline 1\r\rline 2", "S", "line 1\r\n\r\nline 2\r\n"},
        {"mixed line ends", "a\r\nb\nc\rd", kSubjectPlaceholder, "a\r\nb\r\nc\r\nd\r\n"},
        {"LF CR is two line ends", "a\n\rb", kSubjectPlaceholder, "a\r\n\r\nb\r\n"},
        {"Windows-1252 read", "SUBJECT:R\xE9sum\xE9 \x80\r\n", "R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC",
         ""},
        {"UTF-8 kept", "caf\xC3\xA9\n", kSubjectPlaceholder, "caf\xC3\xA9\r\n"},
        {"byte-order mark skipped", "\xEF\xBB\xBFSUBJECT:x\n", "x", ""},
        {"tab kept in the subject", "SUBJECT:\tx\n", "\tx", ""},
        // Notepad's "Unicode" and "Unicode big endian": "SUBJECT:é\r\nHi\r\n".
        {"UTF-16 LE with its mark",
         std::string("\xFF\xFES\0U\0B\0J\0E\0C\0T\0:\0\xE9\0\r\0\n\0H\0i\0\r\0\n\0", 32),
         "\xC3\xA9", "Hi\r\n"},
        {"UTF-16 BE with its mark",
         std::string("\xFE\xFF\0S\0U\0B\0J\0E\0C\0T\0:\0\xE9\0\r\0\n\0H\0i\0\r\0\n", 32),
         "\xC3\xA9", "Hi\r\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        writeFile(dir / "t.txt", c.text);
        Result<Template> loaded = LoadTemplate(dir / "t.txt");
        // Ends the whole test, not just this row, because the lines below reach through loaded and
        // need a value there.
        ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message;
        EXPECT_EQ(loaded->subject, c.subject) << c.name;
        EXPECT_EQ(loaded->body, c.body) << c.name;
    }
}

TEST(LoadTemplate, FileThatCannotBeReadIsAFailure) {
    TempDir dir;
    Result<Template> missing = LoadTemplate(dir / "gone.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(contains(missing.error().message, (dir / "gone.txt").string()));
    EXPECT_TRUE(contains(missing.error().message, "does not exist")) << missing.error().message;

    std::filesystem::create_directory(dir / "folder.txt");
    Result<Template> folder = LoadTemplate(dir / "folder.txt");
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(contains(folder.error().message, (dir / "folder.txt").string()));
    EXPECT_TRUE(contains(folder.error().message, "directory")) << folder.error().message;

    // Root may read a file whatever its permission bits say, so this case would load instead of
    // failing.
    if (::geteuid() != 0) {
        writeFile(dir / "locked.txt", "x");
        std::filesystem::permissions(dir / "locked.txt", std::filesystem::perms::none);
        Result<Template> locked = LoadTemplate(dir / "locked.txt");
        ASSERT_FALSE(locked.ok());
        EXPECT_TRUE(contains(locked.error().message, "Permission denied"))
            << locked.error().message;
    }
}

// The NUL position counts from one: the eight characters of SUBJECT: and the letter a come first,
// so index 9 is reported as byte 10. The cut UTF-16 file has 2 bytes of mark, 2 for H and 1 left
// over, which makes 5.
TEST(LoadTemplate, AFileThatIsNoTextOrTooLargeIsRefusedByName) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* cause;
    } cases[] = {
        {"a NUL byte without a byte-order mark", std::string("SUBJECT:a\0b\r\n", 13),
         "NUL byte at byte 10"},
        {"UTF-16 cut short", std::string("\xFF\xFEH\0i", 5), "odd number of bytes"},
        {"one byte above 1 MB", std::string(kMaxTemplateBytes + 1, 'x'),
         "too large (1048577 bytes"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        writeFile(dir / "t.txt", c.bytes);
        Result<Template> loaded = LoadTemplate(dir / "t.txt");
        ASSERT_FALSE(loaded.ok()) << c.name;
        EXPECT_TRUE(contains(loaded.error().message, (dir / "t.txt").string())) << c.name;
        EXPECT_TRUE(contains(loaded.error().message, c.cause)) << loaded.error().message;
    }
    // The limit is inclusive: 1048576 bytes load, 1048577 do not.
    writeFile(dir / "t.txt", std::string(kMaxTemplateBytes, 'x'));
    EXPECT_TRUE(LoadTemplate(dir / "t.txt").ok()) << "1 MB itself is read";
    // The HTML part goes into every message too.
    writeFile(dir / "t.html", std::string(kMaxTemplateBytes + 1, 'x'));
    // The text file still holds exactly the limit, so this refusal can come only from t.html, and
    // the message must name that file although t.txt was asked for.
    Result<Template> html = LoadTemplate(dir / "t.txt");
    ASSERT_FALSE(html.ok());
    EXPECT_TRUE(contains(html.error().message, (dir / "t.html").string() + " is too large"))
        << html.error().message;
}

// GoogleTest builds a new fixture for each test, so none sees another's files. Creating the folder
// is left to the tests, since some need it absent, spelled differently or replaced by a file.
class TemplateFolder : public ::testing::Test {
  protected:
    std::filesystem::path folder() const { return m_dir / "Templates"; }
    // Throws when a plain file already has the name; an existing folder is left as it is.
    void makeFolder() const { std::filesystem::create_directory(folder()); }

    TempDir m_dir;
};

TEST_F(TemplateFolder, DefaultLoadedAndVisibleFilesListed) {
    makeFolder();
    writeFile(folder() / "Default.txt", "SUBJECT:Statement\r\nDear customer,\r\n");
    writeFile(folder() / "b-letter.txt", "x");
    writeFile(folder() / "A-notice", "x");
    // Differs from the name above only in case, so the test needs a file system that keeps both.
    writeFile(folder() / "a-notice", "x");
    writeFile(folder() / ".hidden.txt", "x");
    writeFile(folder() / ".Default.txt~", "x");
    std::filesystem::create_directory(folder() / "archive");
    // The target is relative to the link's own folder, so the link leads to a regular file and is
    // listed under its own name.
    std::filesystem::create_symlink("b-letter.txt", folder() / "link.txt");

    const TemplateInit init = InitTemplates(m_dir.path());
    EXPECT_TRUE(init.found);
    // Sorted without regard to case, with the capital first on a tie; plain byte order would put
    // Default.txt before a-notice.
    EXPECT_EQ(init.fileNames, (std::vector<std::string>{"A-notice", "a-notice", "b-letter.txt",
                                                        "Default.txt", "link.txt"}));
    ASSERT_TRUE(init.loaded.ok()) << init.loaded.error().message;
    EXPECT_EQ(init.loaded->subject, "Statement");
    EXPECT_EQ(init.loaded->body, "Dear customer,\r\n");
}

// NAME.html beside NAME.txt is the template's HTML part: read with it, and
// not listed as a template of its own; an HTML file alone is a template.
TEST_F(TemplateFolder, AnHtmlPartGoesWithItsTextTemplate) {
    makeFolder();
    writeFile(folder() / "Default.txt", "SUBJECT:Statement\r\nDear customer,\r\n");
    writeFile(folder() / "Default.HTML", "\xEF\xBB\xBF<p>Dear customer,</p>\n");
    writeFile(folder() / "loose.html", "<p>alone</p>");
    writeFile(folder() / "broken.txt", "x");
    // A lone 0xE9 is not valid UTF-8. A text template would be read as Windows-1252 instead, but
    // an HTML part with such a byte makes the load fail.
    writeFile(folder() / "broken.html", "<p>caf\xE9</p>");

    const TemplateInit init = InitTemplates(m_dir.path());
    // The list goes by names, not contents: broken.txt appears although loading it fails, and it
    // does not stop Default.txt from loading.
    EXPECT_EQ(init.fileNames,
              (std::vector<std::string>{"broken.txt", "Default.txt", "loose.html"}));
    ASSERT_TRUE(init.loaded.ok()) << init.loaded.error().message;
    EXPECT_EQ(init.loaded->body, "Dear customer,\r\n");
    // The byte-order mark is dropped but the LF stays, unlike in the body, where line ends become
    // CRLF.
    EXPECT_EQ(init.loaded->html, "<p>Dear customer,</p>\n");
    EXPECT_EQ(init.loaded->htmlFile, folder() / "Default.HTML");

    Result<Template> alone = LoadTemplate(folder() / "loose.html");
    ASSERT_TRUE(alone.ok());
    // Loaded by its own name, an HTML file is treated as the text: it fills the body and is not
    // taken as its own HTML part.
    EXPECT_TRUE(alone->html.empty());
    EXPECT_EQ(alone->body, "<p>alone</p>\r\n");

    Result<Template> broken = LoadTemplate(folder() / "broken.txt");
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().message.find((folder() / "broken.html").string()), std::string::npos)
        << broken.error().message;
}

TEST_F(TemplateFolder, NamesMatchedWithoutCase) {
    std::filesystem::create_directory(m_dir / "templates");
    writeFile(m_dir / "templates" / "DEFAULT.TXT", "subject:found\n");
    // The result carries the spelling found on disk, not a fixed one, so the path works where case
    // matters.
    EXPECT_EQ(templatesFolder(m_dir.path()), m_dir / "templates");
    const TemplateInit init = InitTemplates(m_dir.path());
    EXPECT_TRUE(init.found);
    ASSERT_TRUE(init.loaded.ok());
    EXPECT_EQ(init.loaded->subject, "found");
}

TEST_F(TemplateFolder, MissingFolderOrDefault) {
    TemplateInit init = InitTemplates(m_dir.path());
    EXPECT_FALSE(init.found) << "no folder";
    // Even with nothing to load, the result is an error rather than an empty template.
    EXPECT_FALSE(init.loaded.ok());
    EXPECT_TRUE(init.fileNames.empty());

    writeFile(m_dir / "Templates", "a file, not a folder");
    EXPECT_FALSE(InitTemplates(m_dir.path()).found) << "a file named Templates";
    // The plain file has to go first, or makeFolder would throw.
    std::filesystem::remove(m_dir / "Templates");

    makeFolder();
    writeFile(folder() / "Other.txt", "SUBJECT:other\n");
    // Begins with the default name but is not equal to it, so a comparison by prefix would wrongly
    // find it.
    writeFile(folder() / "Default.txt.bak", "x");
    init = InitTemplates(m_dir.path());
    EXPECT_FALSE(init.found) << "other templates do not stand in for Default.txt";
    EXPECT_FALSE(init.loaded.ok());
}

TEST_F(TemplateFolder, ReadOnlyDefaultIsLoaded) {
    makeFolder();
    writeFile(folder() / "Default.txt", "SUBJECT:read only\n");
    // Without a write bit, opening the file for anything but reading fails for an ordinary user.
    std::filesystem::permissions(folder() / "Default.txt", std::filesystem::perms(0444));
    const TemplateInit init = InitTemplates(m_dir.path());
    EXPECT_TRUE(init.found);
    ASSERT_TRUE(init.loaded.ok()) << init.loaded.error().message;
    EXPECT_EQ(init.loaded->subject, "read only");
}

// Being found says only that an entry has the name, so callers must check loaded too. The name
// list is stricter and leaves the folder out.
TEST_F(TemplateFolder, FolderNamedDefaultTxtFailsCleanly) {
    makeFolder();
    std::filesystem::create_directory(folder() / "Default.txt");
    writeFile(folder() / "Letter.txt", "x");
    const TemplateInit init = InitTemplates(m_dir.path());
    EXPECT_TRUE(init.found) << "a folder of that name passes the entry test";
    EXPECT_EQ(init.fileNames, std::vector<std::string>{"Letter.txt"});
    ASSERT_FALSE(init.loaded.ok());
    EXPECT_TRUE(contains(init.loaded.error().message, (folder() / "Default.txt").string()))
        << init.loaded.error().message;
}

TEST_F(TemplateFolder, DanglingDefaultLinkPassesTheTestButFailsToLoad) {
    makeFolder();
    std::filesystem::create_symlink("nowhere.txt", folder() / "Default.txt");
    const TemplateInit init = InitTemplates(m_dir.path());
    EXPECT_TRUE(init.found);
    // Listing follows links, so one that leads nowhere is dropped, while the search for the
    // default is content with the link itself.
    EXPECT_TRUE(init.fileNames.empty());
    EXPECT_FALSE(init.loaded.ok());
}

}  // namespace
}  // namespace tessaro::settings
