#include <gtest/gtest.h>

#include "MailTestSupport.h"
#include "mail/Message.h"

using namespace tessaro;
using namespace tessaro::testing;

namespace {

const auto kDate = std::chrono::system_clock::time_point(std::chrono::seconds(1766059200));

struct Composed {
    std::string bytes;
    ParsedMail mail;
};

class MessageTest : public ::testing::Test {
  protected:
    Composed compose(mail::MessageFields fields) {
        if (fields.attachmentPath.empty()) {
            fields.attachmentPath = folder.path() / "anna@examplecom.pdf";
        }
        auto result = mail::composeMessage(fields, kDate);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
        Composed out;
        if (result.ok()) {
            out.bytes = result.value();
            out.mail = parseMail(out.bytes);
        }
        return out;
    }

    // The header block of a composed message.
    static std::string headerBlock(const std::string& bytes) {
        return bytes.substr(0, bytes.find("\n\n") + 1);
    }

    MailFolder folder;
    std::string pdf = folder.writePdf("anna@examplecom.pdf");
};

TEST_F(MessageTest, CarriesOneRecipientSubjectBodyAndThePdfIntact) {
    mail::MessageFields fields;
    fields.toAddress = "anna@example.com";
    fields.from = "Office <office@example.test>";
    fields.subject = "Your statement";
    fields.body = "Dear customer,\r\nplease find your statement attached.";
    fields.attachmentName = "anna@examplecom.pdf";
    Composed c = compose(fields);
    ASSERT_TRUE(c.mail.parsed);
    EXPECT_EQ(c.mail.to, "anna@example.com");
    EXPECT_EQ(c.mail.from, "Office <office@example.test>");
    EXPECT_EQ(c.mail.subject, "Your statement");
    EXPECT_EQ(c.mail.body, "Dear customer,\nplease find your statement attached.");
    EXPECT_EQ(c.mail.bodyCharset, "utf-8");
    EXPECT_EQ(c.mail.parts, 2);
    EXPECT_EQ(c.mail.attachmentType, "application/pdf");
    EXPECT_EQ(c.mail.attachmentName, "anna@examplecom.pdf");
    EXPECT_EQ(c.mail.attachment, pdf);
    EXPECT_NE(c.mail.messageId.find("example.test"), std::string::npos);
    EXPECT_NE(c.mail.date.find("2025"), std::string::npos) << c.mail.date;
    EXPECT_NE(c.bytes.find("Content-Transfer-Encoding: base64"), std::string::npos);
}

TEST_F(MessageTest, NonAsciiSubjectBodyAndFileNameAreEncodedAndDecodeBack) {
    mail::MessageFields fields;
    fields.toAddress = "jose@example.com";
    fields.subject = "Relevé de compte – Müller & Søn";
    fields.body = "Grüße aus Köln, ½ € pro Seite.\n日本語のテキスト";
    fields.attachmentName = "relevé müller.pdf";
    Composed c = compose(fields);
    ASSERT_TRUE(c.mail.parsed);
    EXPECT_EQ(c.mail.subject, fields.subject);
    EXPECT_EQ(c.mail.body, fields.body);
    EXPECT_EQ(c.mail.attachmentName, fields.attachmentName);
    EXPECT_EQ(c.mail.attachment, pdf);
    const std::string headers = headerBlock(c.bytes);
    EXPECT_NE(headers.find("Subject: =?"), std::string::npos) << headers;
    EXPECT_NE(c.bytes.find("filename*="), std::string::npos);
    for (unsigned char ch : headers) {
        EXPECT_LT(ch, 128) << "raw 8-bit byte in the headers";
    }
}

TEST_F(MessageTest, ControlCharactersInSubjectOrFileNameNeverMakeAHeaderLine) {
    mail::MessageFields fields;
    fields.toAddress = "anna@example.com";
    fields.subject = "Statement\r\nBcc: thief@evil.test\nX-Injected: 1";
    fields.body = "Body";
    fields.attachmentName = "a\r\nX-Evil: 1\".pdf";
    Composed c = compose(fields);
    ASSERT_TRUE(c.mail.parsed);
    for (const std::string& name : c.mail.headerNames) {
        EXPECT_NE(name, "Bcc");
        EXPECT_NE(name, "X-Injected");
    }
    EXPECT_EQ(c.bytes.find("\nBcc:"), std::string::npos);
    EXPECT_EQ(c.bytes.find("\nX-Injected"), std::string::npos);
    EXPECT_EQ(c.bytes.find("\nX-Evil"), std::string::npos);
    EXPECT_EQ(c.mail.subject, fields.subject) << "the subject travels encoded, unchanged";
    EXPECT_EQ(c.mail.attachmentName, "a__X-Evil: 1\".pdf");
    EXPECT_EQ(c.mail.to, "anna@example.com");
}

TEST_F(MessageTest, BlanksAroundASubjectSurviveEvenInALongOne) {
    for (const std::string& subject :
         std::vector<std::string>{"  Statement 12/2025 ",
                                  " Kontoauszug für Müller & Søhne, Zeitraum Dezember 2025, "
                                  "Seite 1 von 12 — bitte prüfen "}) {
        mail::MessageFields fields;
        fields.toAddress = "anna@example.com";
        fields.subject = subject;
        fields.attachmentName = "a.pdf";
        Composed c = compose(fields);
        EXPECT_EQ(c.mail.subject, subject);
        const std::string headers = headerBlock(c.bytes);
        EXPECT_NE(headers.find("Subject: =?UTF-8?B?"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\nTo: anna@example.com\n"), std::string::npos) << headers;
    }
}

TEST_F(MessageTest, LongAsciiBodyLinesAndTrailingBlanksSurvive) {
    mail::MessageFields fields;
    fields.toAddress = "anna@example.com";
    fields.subject = "s";
    fields.body = std::string(1500, 'x') + "\nend with blanks  \n        ";
    fields.attachmentName = "a.pdf";
    Composed c = compose(fields);
    EXPECT_EQ(c.mail.body, fields.body);
    size_t longest = 0;
    size_t start = 0;
    while (start < c.bytes.size()) {
        size_t end = c.bytes.find('\n', start);
        if (end == std::string::npos)
            end = c.bytes.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    EXPECT_LE(longest, 998u) << "a line longer than SMTP allows";
}

TEST_F(MessageTest, RefusesWhatCannotBeSent) {
    mail::MessageFields fields;
    fields.toAddress = "anna@example.com";
    fields.attachmentName = "missing.pdf";
    fields.attachmentPath = folder.path() / "missing.pdf";
    auto missing = mail::composeMessage(fields, kDate);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("missing.pdf"), std::string::npos);

    fields.attachmentPath = folder.path() / "anna@examplecom.pdf";
    fields.from = "office@example.test\r\nBcc: thief@evil.test";
    EXPECT_FALSE(mail::composeMessage(fields, kDate).ok());
    fields.from = "a@example.test, b@example.test";
    EXPECT_FALSE(mail::composeMessage(fields, kDate).ok());
    fields.from = "";
    fields.toAddress = "anna@example.com\r\nBcc: thief@evil.test";
    EXPECT_FALSE(mail::composeMessage(fields, kDate).ok());
}

TEST(AddressTest, OnlyOnePlainAddressPasses) {
    struct Case {
        const char* address;
        bool ok;
    };
    const Case cases[] = {
        {"anna@example.com", true},
        {"first.last+tag@sub.example.co.uk", true},
        {"-oQ/tmp/x@example.com", true},  // harmless: it goes after "--"
        {"", false},
        {"anna", false},
        {"@example.com", false},
        {"anna@", false},
        {"anna@@example.com", false},
        {"a@b@example.com", false},
        {"anna@example.com\r\nRCPT TO:<x@evil.test>", false},
        {"anna@example.com\n", false},
        {"anna\t@example.com", false},
        {"anna @example.com", false},
        {"anna@example.com,bob@example.com", false},
        {"anna@example.com;bob@example.com", false},
        {"<anna@example.com>", false},
        {"anna@example.com> SIZE=1", false},
        {"\"a b\"@example.com", false},
        {"Anna (x) <anna@example.com>", false},
        {"anna@example.com\x7f", false},
        {"anna@example.com\xc2\x85", false},  // NEXT LINE, a C1 control
        {"\xe2\x80\xae"
         "moc.elpmaxe@anna",
         false},  // RIGHT-TO-LEFT OVERRIDE
        {"\xef\xbb\xbf"
         "anna@example.com",
         false},                                         // byte-order mark
        {"an\xe2\x80\x8dna@example.com", false},         // ZERO WIDTH JOINER
        {"j\xc3\xbcrgen@b\xc3\xbcro.example.de", true},  // letters beyond ASCII stay allowed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mail::checkRecipientAddress(c.address).ok(), c.ok) << c.address;
    }
    auto refused = mail::checkRecipientAddress("anna@example.com\r\nBcc: x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message.find('\r'), std::string::npos)
        << "a description must not carry the raw line break";
    EXPECT_NE(refused.error().message.find("control character"), std::string::npos);
}

TEST(AddressTest, AnInvisibleFormatCharacterIsRefusedAndShownEscaped) {
    auto refused = mail::checkRecipientAddress("anna\xe2\x80\xae@example.com");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, Errc::Invalid);
    EXPECT_NE(refused.error().message.find("\"anna<U+202E>@example.com\""), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().message.find("\xe2\x80\xae"), std::string::npos)
        << "the raw override must not reach the box";
}

TEST(AddressTest, SenderAddressTakesTheMailboxOfAFromText) {
    EXPECT_EQ(mail::senderAddress("").value(), "");
    EXPECT_EQ(mail::senderAddress("office@example.test").value(), "office@example.test");
    EXPECT_EQ(mail::senderAddress("Office <office@example.test>").value(), "office@example.test");
    EXPECT_EQ(mail::senderAddress("\"Müller, Office\" <m@example.test>").value(), "m@example.test");
    EXPECT_FALSE(mail::senderAddress("a@example.test, b@example.test").ok());
    EXPECT_FALSE(mail::senderAddress("Office <office@example.test>\nBcc: x@y.z").ok());
    EXPECT_FALSE(mail::senderAddress("not an address").ok());
}

}  // namespace
