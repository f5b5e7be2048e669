/*
 * Parses recipient tables from text in memory and from a folder, and checks which row a key finds,
 * what each cell becomes and how a bad table is refused. Parsing gives either a whole table or one
 * error whose message names the file and the line, so the tests look at the error before touching
 * rows. Lines are counted as in the text, so a quoted cell with a line break moves the number of
 * each later row.
 */
#include "burst/RecipientTable.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tessaro::burst {
namespace {

// Nothing is read from this path: parse takes the text itself, and the path serves to name the
// file in messages, which the refusals below compare.
const std::filesystem::path kFile = "/work/recipients.csv";

TEST(RecipientTable, ColumnsGoByTheHeaderAndKeysMatchTrimmedInAnyCase) {
    Result<RecipientTable> table = RecipientTable::parse(
        "\xEF\xBB\xBF"
        "Name, Notes ,EMAIL,Key,password,bcc\r\n"
        "\"Berg, Anna\",\"first line\r\nsecond line\",anna@example.org ; anna.b@example.org;,"
        " C1001 ,s3cret ,\r\n"
        ",,,,,\r\n"
        "\r\n"
        "Bob,,bob@example.org,c1002\r\n",
        kFile);
    ASSERT_TRUE(table) << table.error().message;
    ASSERT_EQ(table->rows().size(), 2u);

    const RecipientRow* anna = table->find("c1001");
    ASSERT_NE(anna, nullptr);
    // Comparing pointers shows that both spellings reach the same stored row, not two equal ones.
    EXPECT_EQ(anna, table->find("  C1001 "));
    EXPECT_EQ(anna->line, 2);
    EXPECT_EQ(anna->key, "C1001");
    EXPECT_EQ(anna->email, (std::vector<std::string>{"anna@example.org", "anna.b@example.org"}));
    EXPECT_TRUE(anna->cc.empty());
    EXPECT_TRUE(anna->bcc.empty());
    EXPECT_EQ(anna->name, "Berg, Anna");
    // The password keeps its trailing space, unlike the key: a space may belong to a password.
    EXPECT_EQ(anna->password, "s3cret ");

    // The quoted cell ran over two lines, and a blank row and a spreadsheet's
    // empty row came before Bob's.
    const RecipientRow* bob = table->find("C1002");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->line, 6);
    EXPECT_EQ(bob->email, std::vector<std::string>{"bob@example.org"});

    EXPECT_EQ(table->find("C1003"), nullptr);
    EXPECT_EQ(table->find("anna@example.org"), nullptr);
}

TEST(RecipientTable, AFileThatCannotBeReadRightIsRefusedNamingTheLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "The recipient table /work/recipients.csv is empty"},
        {"no key column", "email,name\r\nanna@example.org,Anna\r\n",
         "The recipient table /work/recipients.csv, line 1: the header names no key column"},
        {"no email column", "key,mail\r\nC1,anna@example.org\r\n",
         "line 1: the header names no email column"},
        {"a column twice", "key,email,Email\r\nC1,a@example.org,b@example.org\r\n",
         "line 1: the column email comes twice"},
        {"unterminated quote",
         "key,email\r\nC1,a@example.org\r\nC2,\"b@example.org\r\nC3,c@x.org\r\n",
         "line 3: a quoted cell is not closed"},
        {"a row without a key", "key,email\r\nC1,a@example.org\r\n  ,b@example.org\r\n",
         "line 3: the row has no key"},
        {"a row without an email", "key,email,cc\r\nC1,  ;  ,c@example.org\r\n",
         "line 2: the row of the key \"C1\" has no email"},
        {"an address refused", "key,email,cc\r\nC1,a@example.org,boss at example.org\r\n",
         "line 2: cc: The e-mail address \"boss at example.org\" contains white space."},
        {"the same key twice",
         "key,email\r\nC1,a@example.org\r\n\"multi\r\nline\",m@example.org\r\n c1 "
         ",b@example.org\r\n",
         "The recipient table /work/recipients.csv holds the key \"c1\" twice: on line 2 and on "
         "line 5."},
    };
    for (const Case& c : cases) {
        Result<RecipientTable> table = RecipientTable::parse(c.text, kFile);
        ASSERT_FALSE(table) << c.name;
        EXPECT_EQ(table.error().code, Errc::Invalid) << c.name;
        EXPECT_NE(table.error().message.find(c.error), std::string::npos)
            << c.name << ": " << table.error().message;
    }
}

TEST(RecipientTable, TheWorkingFolderMayHoldOneUnderAnyLetterCase) {
    tessaro::testing::TempDir dir;
    Result<std::optional<RecipientTable>> none = RecipientTable::read(dir.path());
    ASSERT_TRUE(none);
    // A folder without a table is a success with an empty optional, not an error.
    EXPECT_FALSE(none->has_value());

    // A spreadsheet saved as Windows text: the name reads right.
    tessaro::testing::writeFile(dir / "Recipients.CSV",
                                "key,email,name\r\nC1,anna@example.org,Ren\xE9\r\n");
    Result<std::optional<RecipientTable>> read = RecipientTable::read(dir.path());
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->file(), dir / "Recipients.CSV");
    ASSERT_NE((*read)->find("c1"), nullptr);
    // The single byte E9 in the file comes back as C3 A9, the same letter in UTF-8.
    EXPECT_EQ((*read)->find("c1")->name, "Ren\xC3\xA9");
}

}  // namespace
}  // namespace tessaro::burst
