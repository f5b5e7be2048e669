/*
 * Pins down how settings text is read, changed and saved. The table tests run small texts through
 * parse, get, set and text in memory, while the load and save tests use real files in a temporary
 * folder of their own. Together they fix the rules for comments, encodings, line ends, value
 * length, file modes and error messages. The saving tests also look at the folder afterwards,
 * because a leftover temporary file counts as a failure.
 */
#include "settings/Ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestEnv.h"
#include "common/FileIo.h"
#include "settings/TextDecode.h"
#include "support/TempDir.h"

namespace tessaro::settings {
namespace {

using namespace testing;
// Each row parses one text and asks for one key. Section and key names match without regard to
// case, the first of two equal keys wins, and a later block of the same section is searched too.
TEST(IniRead, NamesValuesAndEncodings) {
    struct Case {
        const char* name;
        // A semicolon starts an inline comment only after a blank or tab: "bob\t;note" reads as
        // bob, but "pa;ss;" and ";secret" are kept whole. Encoding is decided line by line: a lone
        // E9 byte is converted from Windows-1252, while C3 A9 on the next line is valid UTF-8 and
        // stays as it is.
        std::string text;
        const char* section;
        const char* key;
        // No value means that the key was not found in that section; an empty string means that it
        // is there with nothing after the equals sign.
        std::optional<std::string> expected;
    } cases[] = {
        {"exact", "[MailClient]\nMail=SMTP\n", "MailClient", "Mail", "SMTP"},
        {"names ignore case", "[mailclient]\nMAIL=OE\n", "MailClient", "mail", "OE"},
        {"blanks around names and value", "  [ SMTP ]  \n  user  =  bob smith  \n", "SMTP", "user",
         "bob smith"},
        {"tabs are blanks", "[SMTP]\n\tuser\t=\tbob\t\n", "SMTP", "user", "bob"},
        {"empty value", "[SMTP]\nuser=\n", "SMTP", "user", ""},
        {"equals sign inside the value", "[SMTP]\npass=a=b==\n", "SMTP", "pass", "a=b=="},
        {"first of two keys", "[SMTP]\nuser=a\nuser=b\n", "SMTP", "user", "a"},
        {"second block of the section", "[SMTP]\nuser=a\n[X]\n[smtp]\nfrom=f\n", "SMTP", "from",
         "f"},
        {"key of another section", "[MailClient]\nuser=a\n[SMTP]\n", "SMTP", "user", std::nullopt},
        {"key before any section", "Mail=OE\n[MailClient]\n", "MailClient", "Mail", std::nullopt},
        {"commented key", "[MailClient]\n;Mail=OE\n", "MailClient", "Mail", std::nullopt},
        {"missing section", "[SMTP]\nMail=OE\n", "MailClient", "Mail", std::nullopt},
        {"CR LF line ends", "[MailClient]\r\nMail=OE\r\n", "MailClient", "Mail", "OE"},
        {"CR line ends", "[MailClient]\rMail=OE\r", "MailClient", "Mail", "OE"},
        {"no final line end", "[MailClient]\nMail=OE", "MailClient", "Mail", "OE"},
        {"byte-order mark skipped", "\xEF\xBB\xBF[MailClient]\r\nMail=OE\r\n", "MailClient", "Mail",
         "OE"},
        {"UTF-8 kept", "[SMTP]\nuser=Jos\xC3\xA9\n", "SMTP", "user", "Jos\xC3\xA9"},
        {"Windows-1252 converted", "[SMTP]\nuser=Jos\xE9 \x80\n", "SMTP", "user",
         "Jos\xC3\xA9 \xE2\x82\xAC"},
        {"Windows-1252 per line", "[SMTP]\nuser=\xE9\nfrom=\xC3\xA9\n", "SMTP", "from", "\xC3\xA9"},
        {"inline comment after blanks", "[MailClient]\nMail=SMTP                  ; OL or OE\n",
         "MailClient", "Mail", "SMTP"},
        {"inline comment after a tab", "[SMTP]\nuser=bob\t;note\n", "SMTP", "user", "bob"},
        {"inline comment on an empty value", "[SMTP]\ncafile=          ; a private CA\n", "SMTP",
         "cafile", ""},
        {"comment right after the equals sign", "[SMTP]\ncafile= ; a private CA\n", "SMTP",
         "cafile", ""},
        {"semicolon inside a value", "[SMTP]\npass=pa;ss;\n", "SMTP", "pass", "pa;ss;"},
        {"semicolon first in a value", "[SMTP]\npass=;secret\n", "SMTP", "pass", ";secret"},
        {"blank inside a value before the comment", "[SMTP]\nfrom=Office <o@x.test> ; who\n",
         "SMTP", "from", "Office <o@x.test>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IniFile::parse(c.text).get(c.section, c.key), c.expected) << c.name;
    }
}

// Compares the whole text after one set, so a change to any other line shows up as well.
TEST(IniWrite, ChangesOnlyTheLinesItMust) {
    struct Case {
        const char* name;
        // Parsing already converts Windows-1252, so a line in it comes out as UTF-8 even when a
        // different key is set.
        std::string before;
        const char* section;
        const char* key;
        // Each CR and each LF in a value becomes one space, so "a\r\n[B]" is stored as "a  [B]"
        // and cannot open a section of its own.
        const char* value;
        // A new key goes after the last non-blank line of the first block of its section, which
        // keeps the empty line before the next section. A new section gets an empty line before it
        // unless the file was empty. A replaced value keeps the blanks around the equals sign and
        // the inline comment with the blanks before it.
        std::string after;
    } cases[] = {
        {"replaced in place, CR LF kept", "[SMTP]\r\nuser = old\r\nfrom=x\r\n", "SMTP", "user",
         "new", "[SMTP]\r\nuser = new\r\nfrom=x\r\n"},
        {"names matched without case, spelling kept", "[smtp]\nUSER=old\n", "SMTP", "user", "new",
         "[smtp]\nUSER=new\n"},
        {"appended to the end of its section", "[MailClient]\nMail=OL\n; note\n\n[SMTP]\nuser=u\n",
         "MailClient", "Sendmail", "/x",
         "[MailClient]\nMail=OL\n; note\nSendmail=/x\n\n[SMTP]\nuser=u\n"},
        {"appended to the first block of its section", "[A]\nk=1\n[B]\n[A]\nj=2\n", "A", "n", "3",
         "[A]\nk=1\nn=3\n[B]\n[A]\nj=2\n"},
        {"new section appended", "; comment\n[MailClient]\nMail=OL\n", "SMTP", "from", "a@b.c",
         "; comment\n[MailClient]\nMail=OL\n\n[SMTP]\nfrom=a@b.c\n"},
        {"new file", "", "MailClient", "Mail", "OL", "[MailClient]\nMail=OL\n"},
        {"comments and unknown lines kept", "junk\n[SMTP]\n; note\nno equals\nuser=a\n#x\n", "SMTP",
         "user", "b", "junk\n[SMTP]\n; note\nno equals\nuser=b\n#x\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "w", "\xEF\xBB\xBF[A]\nk=w\n"},
        {"Windows-1252 line rewritten as UTF-8", "[A]\nk=caf\xE9\n", "A", "x", "y",
         "[A]\nk=caf\xC3\xA9\nx=y\n"},
        {"line breaks in a value become spaces", "[A]\n", "A", "k", "a\r\n[B]\nb=c",
         "[A]\nk=a  [B] b=c\n"},
        {"empty value", "[A]\nk=v\n", "A", "k", "", "[A]\nk=\n"},
        {"final line end added", "[A]\nk=v", "A", "k", "w", "[A]\nk=w\n"},
        {"inline comment kept", "[A]\nk=old   ; what k is\n", "A", "k", "new",
         "[A]\nk=new   ; what k is\n"},
        {"empty value before a comment filled", "[A]\nk=      ; what k is\n", "A", "k", "v",
         "[A]\nk=v      ; what k is\n"},
    };
    for (const Case& c : cases) {
        IniFile ini = IniFile::parse(c.before);
        ini.set(c.section, c.key, c.value);
        EXPECT_EQ(ini.text(), c.after) << c.name;
    }
}

// The settings example of the README, copied as it stands, inline comments
// and all.
TEST(IniRead, TheReadmeExampleReadsAsItMeans) {
    // Reads the real README from the source tree, so an edit to its settings example can make this
    // test fail.
    auto readme = readWholeFile(std::filesystem::path(TESSARO_SOURCE_DIR) / "README.md", "README");
    ASSERT_TRUE(readme.ok());
    const std::string& text = *readme;
    const size_t heading = text.find("## Settings (`tso.ini`)");
    ASSERT_NE(heading, std::string::npos);
    std::string example;
    // The example is expected right after the first empty line below the heading. Any other
    // paragraph there would leave the example empty and fail the checks below.
    size_t start = text.find("\n\n", heading) + 2;
    // Takes lines for as long as they are indented by four spaces and drops the indent, since an
    // indented block is how Markdown marks code.
    while (start < text.size() && text.compare(start, 4, "    ") == 0) {
        const size_t end = text.find('\n', start);
        example += text.substr(start + 4, end - start - 4) + "\n";
        start = end + 1;
    }
    const IniFile ini = IniFile::parse(example);
    EXPECT_EQ(ini.get("MailClient", "Mail"), "SMTP") << example;
    EXPECT_EQ(ini.get("MailClient", "Sendmail"), "/usr/sbin/sendmail");
    EXPECT_EQ(ini.get("SMTP", "MailServer"), "smtp.example.org:587");
    EXPECT_EQ(ini.get("SMTP", "from"), "office@example.org");
    // These two keys stand in the example without a value, so they must read as empty and not as
    // missing.
    EXPECT_EQ(ini.get("SMTP", "cafile"), "");
    EXPECT_EQ(ini.get("SMTP", "security"), "");
}

// Unlike get, entries keeps repeated keys: Invoice appears twice, once from each block. The
// commented line, the line without an equals sign and the other section are left out.
TEST(IniRead, EntriesListEverySectionOfTheNameInFileOrder) {
    const IniFile ini = IniFile::parse(
        "[Fields]\r\nInvoice = Invoice No:   ; the label\r\n; Total=gone\r\n"
        "[Other]\r\nInvoice=no\r\n[fields]\r\nRef=/Ref (\\d+)/\r\nnot an "
        "entry\r\nInvoice=again\r\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Invoice", "Invoice No:"}, {"Ref", "/Ref (\\d+)/"}, {"Invoice", "again"}};
    EXPECT_EQ(ini.entries("FIELDS"), expected);
    // A section that does not exist gives an empty list.
    EXPECT_TRUE(ini.entries("Missing").empty());
}

// Covers the default and the length limit: a value is cut to 2047 characters, and the default
// stands in for a missing file, folder or key.
TEST(IniReadValue, PrivateProfileRule) {
    TempDir dir;
    const auto path = dir / "tso.ini";
    EXPECT_EQ(readValue(path, "MailClient", "Mail", "OL"), "OL") << "missing file";
    EXPECT_EQ(readValue(dir / "no" / "tso.ini", "MailClient", "Mail", "OL"), "OL")
        << "missing folder";

    // Two values of 3000 characters exceed the limit, one of them with two bytes per character,
    // and one of 2047 just meets it.
    writeFile(
        path, "[A]\nlong=" + std::string(3000, 'x') + "\nwide=" +
                  [] {
                      std::string s;
                      for (int i = 0; i < 3000; ++i) s += "\xC3\xA9";
                      return s;
                  }() +
                  "\nexact=" + std::string(2047, 'y') + "\nempty=\n");
    EXPECT_EQ(readValue(path, "A", "long", ""), std::string(2047, 'x'));
    const std::string wide = readValue(path, "A", "wide", "");
    // 2047 characters of two bytes are 4094 bytes. A cut after 2047 bytes would have split a
    // character, as that number is odd.
    EXPECT_EQ(wide.size(), 2047u * 2) << "cut by characters, never inside one";
    EXPECT_EQ(readValue(path, "A", "exact", ""), std::string(2047, 'y'));
    // An empty value is still a value, so the default is not used.
    EXPECT_EQ(readValue(path, "A", "empty", "default"), "");
    EXPECT_EQ(readValue(path, "A", "absent", "default"), "default");
}

// A missing file loads as empty settings, so a first save can start from it. A path that exists
// but cannot be read as a file is an error that names the path and the cause.
TEST(IniLoad, MissingIsEmptyUnreadableIsError) {
    TempDir dir;
    Result<IniFile> missing = IniFile::load(dir / "tso.ini");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->text(), "");

    std::filesystem::create_directory(dir / "folder.ini");
    Result<IniFile> folder = IniFile::load(dir / "folder.ini");
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().message.find((dir / "folder.ini").string()), std::string::npos);
    EXPECT_NE(folder.error().message.find("directory"), std::string::npos)
        << folder.error().message;
}

// UTF-16 as Windows Notepad saves "Unicode": the mark, then two bytes a unit.
std::string utf16(std::u16string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        // The braces build a string of exactly two bytes, zeros included. That matters for plain
        // letters: M is 4D 00 in little-endian order, and a C string would end at the zero.
        out += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return out;
}

TEST(IniLoad, Utf16ByItsMarkIsReadAndWrittenBackAsUtf8) {
    // The last character lies outside the 16-bit range, so it is a surrogate pair in the file and
    // must become one four-byte UTF-8 sequence.
    const std::u16string text =
        u"[MailClient]\r\nMail=SMTP\r\n[SMTP]\r\nuser=Jos\u00e9 \U0001F600\r\n";
    for (bool bigEndian : {false, true}) {
        TempDir dir;
        writeFile(dir / "tso.ini", utf16(text, bigEndian));
        Result<IniFile> ini = IniFile::load(dir / "tso.ini");
        ASSERT_TRUE(ini.ok()) << ini.error().message;
        EXPECT_EQ(readValue(*ini, "MailClient", "Mail", "OL"), "SMTP");
        EXPECT_EQ(readValue(*ini, "SMTP", "user", ""), "Jos\xC3\xA9 \xF0\x9F\x98\x80");
        ini->set("SMTP", "from", "a@b.org");
        ASSERT_TRUE(ini->save(dir / "tso.ini", false).ok());
        // The mark survives in its UTF-8 form, and the added line takes the CR LF ending of the
        // rest of the file.
        EXPECT_EQ(readFile(dir / "tso.ini"),
                  "\xEF\xBB\xBF[MailClient]\r\nMail=SMTP\r\n[SMTP]\r\nuser=Jos\xC3\xA9 "
                  "\xF0\x9F\x98\x80\r\nfrom=a@b.org\r\n");
    }
}

TEST(IniLoad, TextThatCannotBeReadIsAnErrorNamingTheFileAndTheCause) {
    struct Case {
        const char* name;
        // The first row gives its length of 6, because a string made from the literal alone would
        // stop at the first zero byte.
        std::string bytes;
        // Byte positions count from 1. In the surrogate row the mark takes bytes 1 and 2, "k" 3
        // and 4 and "=" 5 and 6, so the broken unit starts at byte 7.
        const char* cause;
    } cases[] = {
        {"UTF-16 without its mark", std::string("[\0M\0]\0", 6), "NUL byte at byte 2"},
        {"UTF-16 cut short", utf16(u"[A]", false) + "x", "odd number of bytes"},
        {"lone surrogate", utf16(u"k=\xD800v", false), "broken character at byte 7"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "tso.ini", c.bytes);
        Result<IniFile> ini = IniFile::load(dir / "tso.ini");
        ASSERT_FALSE(ini.ok()) << c.name;
        // All three causes share one error code, so only the message tells them apart.
        EXPECT_EQ(ini.error().code, Errc::Unreadable) << c.name;
        EXPECT_TRUE(contains(ini.error().message, (dir / "tso.ini").string())) << c.name;
        EXPECT_TRUE(contains(ini.error().message, c.cause))
            << c.name << ": " << ini.error().message;
    }
}

TEST(IniSave, ReplacesTheFileInOneStep) {
    TempDir dir;
    const auto path = dir / "tso.ini";
    writeFile(path, "[A]\nk=old\n");
    // A second name for the old file: an in-place rewrite would change it too.
    std::filesystem::create_hard_link(path, dir / "old-copy");

    IniFile ini = IniFile::load(path).value();
    ini.set("A", "k", "new");
    ASSERT_TRUE(ini.save(path, false).ok());

    EXPECT_EQ(readFile(path), "[A]\nk=new\n");
    // The second name still leads to the old content, which shows that save put a new file under
    // the path and did not write into the old one.
    EXPECT_EQ(readFile(dir / "old-copy"), "[A]\nk=old\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // The two names are the settings file and the hard link.
    EXPECT_EQ(names.size(), 2u) << "no temporary file left behind";
}

// The second argument of save asks for a private file. Without it a new file follows the umask and
// an existing one keeps its mode.
TEST(IniSave, Modes) {
    TempDir dir;
    // The umask belongs to the whole process. It is fixed here so that the expected mode is known:
    // 0666 without the bits of 022 is 0644.
    const mode_t oldMask = ::umask(022);
    IniFile ini = IniFile::parse("[A]\nk=v\n");

    ASSERT_TRUE(ini.save(dir / "new.ini", false).ok());
    EXPECT_EQ(fileMode(dir / "new.ini"), 0644u) << "a new file follows the umask";

    writeFile(dir / "kept.ini", "");
    std::filesystem::permissions(dir / "kept.ini", std::filesystem::perms(0640));
    ASSERT_TRUE(ini.save(dir / "kept.ini", false).ok());
    EXPECT_EQ(fileMode(dir / "kept.ini"), 0640u) << "an existing file keeps its mode";

    // The private mode wins over the one the file already has, so 0640 is narrowed to 0600.
    ASSERT_TRUE(ini.save(dir / "kept.ini", true).ok());
    EXPECT_EQ(fileMode(dir / "kept.ini"), 0600u) << "a file with a password is private";
    ::umask(oldMask);
}

// Tries two failures at different stages: a folder that does not exist, and a target whose name is
// taken by a folder.
TEST(IniSave, FailureNamesTheFileAndLeavesNothingBehind) {
    TempDir dir;
    IniFile ini = IniFile::parse("[A]\nk=v\n");

    const auto inMissingFolder = dir / "missing" / "tso.ini";
    Result<void> missing = ini.save(inMissingFolder, false);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find(inMissingFolder.string()), std::string::npos);
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos)
        << missing.error().message;

    // The target is a folder: the rename fails after the temporary file was written.
    std::filesystem::create_directory(dir / "tso.ini");
    Result<void> onFolder = ini.save(dir / "tso.ini", false);
    ASSERT_FALSE(onFolder.ok());
    EXPECT_NE(onFolder.error().message.find((dir / "tso.ini").string()), std::string::npos);
    // The failed save must not have removed or replaced the folder that was in its way.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "tso.ini"));
    // The one entry is the folder made above, so the first save did not create the missing folder
    // either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "the temporary file is removed";
}

TEST(TextDecode, Utf8Validity) {
    EXPECT_TRUE(isValidUtf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // In order: overlong forms of two and three bytes, an encoded surrogate, a code point above
    // U+10FFFF, two sequences cut short, a continuation byte on its own and a byte that UTF-8 does
    // not use.
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3",
                            "\xE2\x82", "\x80", "\xFF"}) {
        // The cast through unsigned char prints the first byte as 0 to 255 even where char is
        // signed.
        EXPECT_FALSE(isValidUtf8(bad)) << static_cast<int>(static_cast<unsigned char>(bad[0]));
    }
    // The line is not valid UTF-8, so it is read as Windows-1252. That code page leaves 81
    // undefined, and it becomes U+0081 instead of being dropped, while 9F becomes U+0178.
    EXPECT_EQ(decodeLine("\x81\x9F\xA0\xFF"), "\xC2\x81\xC5\xB8\xC2\xA0\xC3\xBF");
}

}  // namespace
}  // namespace tessaro::settings
