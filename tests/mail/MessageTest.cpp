/*
 * Checks how a mail::Delivery becomes the bytes of a message, and how addresses, Bcc lines and
 * Message-Ids are checked, removed or read back. The fixture writes a PDF into a folder of its
 * own. Its compose() passes that file to mail::composeMessage and lets parseMail read the result,
 * so a test can look at both the raw bytes and the decoded view. Tests that expect a refusal call
 * the mail functions directly, because compose() counts a failure as a test error. The tests
 * without the fixture feed tables of literals to the address, Message-Id and header functions and
 * need no files.
 */
#include <gtest/gtest.h>

#include "MailTestSupport.h"
#include "common/Text.h"
#include "mail/MailErrc.h"
#include "mail/Message.h"
#include "mail/Smtp.h"

using namespace tessaro;
using namespace tessaro::testing;

namespace {

// A fixed instant in place of the current time, so the Date header is the same in each run; the
// first test looks for its year.
const auto kDate = std::chrono::system_clock::time_point(std::chrono::seconds(1766059200));

// One composed message in two forms. Some rules show only in the raw bytes, such as line length
// and encoding, others only after decoding, such as the subject a reader sees.
struct Composed {
    std::string bytes;
    ParsedMail mail;
};

class MessageTest : public ::testing::Test {
  protected:
    // Takes the delivery by value, so the path filled in below stays out of the caller's object; a
    // test that later calls composeMessage itself has to set the path. An empty from stands for no
    // sender.
    Composed compose(mail::Delivery fields, const std::string& from = "") {
        if (fields.attachment.path.empty()) {
            fields.attachment.path = folder.path() / "anna@examplecom.pdf";
        }
        auto result = mail::composeMessage(fields, from, kDate);
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and this method
        // returns one. After a failure the caller gets an untouched Composed, which is why many
        // tests assert on mail.parsed next.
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
        // The + 1 keeps the line break of the last header, so a search for a whole line such as
        // "\nTo: x\n" also matches there. For "To: a\n\nHi" find gives 5 and the block is the 6
        // characters "To: a\n". Without an empty line find gives npos, npos + 1 wraps to 0, and
        // the block is empty.
        return bytes.substr(0, bytes.find("\n\n") + 1);
    }

    // Must stay declared before pdf: members are initialised in order of declaration, and the
    // initialiser of pdf already writes into this folder.
    MailFolder folder;
    // Holds what writePdf returns, which the tests compare with the decoded attachment to prove
    // that the content came through unchanged.
    std::string pdf = folder.writePdf("anna@examplecom.pdf");
};

TEST_F(MessageTest, CarriesOneRecipientSubjectBodyAndThePdfIntact) {
    mail::Delivery fields;
    fields.to = {"anna@example.com"};
    fields.subject = "Your statement";
    // The CR LF in this body comes back from the parser as a bare LF, so the expected text below
    // differs from the input in that one place.
    fields.body = "Dear customer,\r\nplease find your statement attached.";
    fields.attachment.shownName = "anna@examplecom.pdf";
    Composed c = compose(fields, "Office <office@example.test>");
    ASSERT_TRUE(c.mail.parsed);
    EXPECT_EQ(c.mail.to, "anna@example.com");
    EXPECT_EQ(c.mail.from, "Office <office@example.test>");
    EXPECT_EQ(c.mail.subject, "Your statement");
    EXPECT_EQ(c.mail.body, "Dear customer,\nplease find your statement attached.");
    EXPECT_EQ(c.mail.bodyCharset, "utf-8");
    // Two parts: the text and the PDF. A delivery without HTML gets no further level around its
    // text.
    EXPECT_EQ(c.mail.parts, 2);
    EXPECT_EQ(c.mail.attachmentType, "application/pdf");
    EXPECT_EQ(c.mail.attachmentName, "anna@examplecom.pdf");
    EXPECT_EQ(c.mail.attachment, pdf);
    // No messageId was set, so one is made up, and its domain comes from the sender's address.
    EXPECT_NE(c.mail.messageId.find("example.test"), std::string::npos);
    EXPECT_NE(c.mail.date.find("2025"), std::string::npos) << c.mail.date;
    EXPECT_NE(c.bytes.find("Content-Transfer-Encoding: base64"), std::string::npos);
}

TEST_F(MessageTest, NonAsciiSubjectBodyAndFileNameAreEncodedAndDecodeBack) {
    mail::Delivery fields;
    fields.to = {"jose@example.com"};
    fields.subject = "Relevé de compte – Müller & Søn";
    fields.body = "Grüße aus Köln, ½ € pro Seite.\n日本語のテキスト";
    fields.attachment.shownName = "relevé müller.pdf";
    Composed c = compose(fields);
    ASSERT_TRUE(c.mail.parsed);
    EXPECT_EQ(c.mail.subject, fields.subject);
    EXPECT_EQ(c.mail.body, fields.body);
    EXPECT_EQ(c.mail.attachmentName, fields.attachment.shownName);
    EXPECT_EQ(c.mail.attachment, pdf);
    const std::string headers = headerBlock(c.bytes);
    // "=?" opens an encoded word, the ASCII form in which a header carries other characters. The
    // decoded subject alone would not prove this, since a lenient parser might accept raw UTF-8
    // too.
    EXPECT_NE(headers.find("Subject: =?"), std::string::npos) << headers;
    // The starred parameter is the form that carries a character set with a file name, needed here
    // for the accented letters.
    EXPECT_NE(c.bytes.find("filename*="), std::string::npos);
    // The loop variable has to be unsigned char. Where plain char is signed, a byte such as 0xC3
    // would be negative, pass as less than 128, and the check would find nothing.
    for (unsigned char ch : headers) {
        EXPECT_LT(ch, 128) << "raw 8-bit byte in the headers";
    }
}

TEST_F(MessageTest, ControlCharactersInSubjectOrFileNameNeverMakeAHeaderLine) {
    mail::Delivery fields;
    fields.to = {"anna@example.com"};
    fields.subject = "Statement\r\nBcc: thief@evil.test\nX-Injected: 1";
    fields.body = "Body";
    // Line breaks in the file name are replaced, not encoded: CR and LF become one underscore
    // each, so "a\r\nX" turns into "a__X". The quote stays part of the name and must not end the
    // quoted parameter early.
    fields.attachment.shownName = "a\r\nX-Evil: 1\".pdf";
    Composed c = compose(fields);
    ASSERT_TRUE(c.mail.parsed);
    for (const std::string& name : c.mail.headerNames) {
        EXPECT_NE(name, "Bcc");
        EXPECT_NE(name, "X-Injected");
    }
    // The raw bytes are searched as well as the parsed names, because a line in the header of the
    // attachment part would not have to appear among the names of the message's own headers. The
    // leading "\n" limits the match to the start of a line, so the same text inside a value does
    // no harm.
    EXPECT_EQ(c.bytes.find("\nBcc:"), std::string::npos);
    EXPECT_EQ(c.bytes.find("\nX-Injected"), std::string::npos);
    EXPECT_EQ(c.bytes.find("\nX-Evil"), std::string::npos);
    EXPECT_EQ(c.mail.subject, fields.subject) << "the subject travels encoded, unchanged";
    EXPECT_EQ(c.mail.attachmentName, "a__X-Evil: 1\".pdf");
    EXPECT_EQ(c.mail.to, "anna@example.com");
}

TEST_F(MessageTest, BlanksAroundASubjectSurviveEvenInALongOne) {
    // The first subject is plain ASCII and short, the second has to be spread over several encoded
    // words. A blank at either end, or at a join between two words, would be lost if it stood
    // outside the encoding, since a parser drops white space there.
    for (const std::string& subject :
         std::vector<std::string>{"  Statement 12/2025 ",
                                  " Kontoauszug für Müller & Søhne, Zeitraum Dezember 2025, "
                                  "Seite 1 von 12 — bitte prüfen "}) {
        mail::Delivery fields;
        fields.to = {"anna@example.com"};
        fields.subject = subject;
        fields.attachment.shownName = "a.pdf";
        Composed c = compose(fields);
        EXPECT_EQ(c.mail.subject, subject);
        const std::string headers = headerBlock(c.bytes);
        // Even the pure ASCII subject must be encoded, because its outer blanks would otherwise be
        // taken as padding around the header value.
        EXPECT_NE(headers.find("Subject: =?UTF-8?B?"), std::string::npos) << headers;
        // The To header must remain a line of its own, written plainly, whatever folding the long
        // subject before or after it needs.
        EXPECT_NE(headers.find("\nTo: anna@example.com\n"), std::string::npos) << headers;
    }
}

TEST_F(MessageTest, LongAsciiBodyLinesAndTrailingBlanksSurvive) {
    mail::Delivery fields;
    fields.to = {"anna@example.com"};
    fields.subject = "s";
    // Joins two hard cases: 1500 characters without a break, more than a mail line may hold, and
    // blanks at the end of a line and of the whole body, which transport tends to strip. Both need
    // a transfer encoding that can be undone exactly.
    fields.body = std::string(1500, 'x') + "\nend with blanks  \n        ";
    fields.attachment.shownName = "a.pdf";
    Composed c = compose(fields);
    EXPECT_EQ(c.mail.body, fields.body);
    size_t longest = 0;
    size_t start = 0;
    // Measures each line without its line break. If the last line has no break, end becomes the
    // size and start the size plus one, which ends the loop.
    while (start < c.bytes.size()) {
        size_t end = c.bytes.find('\n', start);
        if (end == std::string::npos)
            end = c.bytes.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    // 998 is the SMTP limit for a line without its CR LF.
    EXPECT_LE(longest, 998u) << "a line longer than SMTP allows";
}

TEST_F(MessageTest, RefusesWhatCannotBeSent) {
    mail::Delivery fields;
    fields.to = {"anna@example.com"};
    fields.attachment.shownName = "missing.pdf";
    fields.attachment.path = folder.path() / "missing.pdf";
    // Called directly, since compose() would report the expected refusal as an error.
    auto missing = mail::composeMessage(fields, "", kDate);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("missing.pdf"), std::string::npos);

    // The path is valid again from here on, so the refusals below can come only from the sender or
    // the recipient and not from the missing file.
    fields.attachment.path = folder.path() / "anna@examplecom.pdf";
    EXPECT_FALSE(
        mail::composeMessage(fields, "office@example.test\r\nBcc: thief@evil.test", kDate).ok());
    // A From text must hold one mailbox; a list of two is refused rather than cut down to the
    // first.
    EXPECT_FALSE(mail::composeMessage(fields, "a@example.test, b@example.test", kDate).ok());
    fields.to = {"anna@example.com\r\nBcc: thief@evil.test"};
    EXPECT_FALSE(mail::composeMessage(fields, "", kDate).ok());
}

TEST_F(MessageTest, TheDeliverysNameMessageIdAndAttachmentTypeAreWrittenAsGiven) {
    struct Case {
        std::string name;
        std::string to;  // as GMime lists it
    };
    // A name is written only if it adds something. An empty name, or one equal to the address,
    // gives the bare address, and a name with a line break is dropped as a whole while the message
    // still goes out.
    const Case cases[] = {
        {"", "anna@example.com"},
        {"anna@example.com", "anna@example.com"},
        {"Anna Müller", "Anna Müller <anna@example.com>"},
        {"Anna\r\nBcc: thief@evil.test", "anna@example.com"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        mail::Delivery fields;
        fields.to = {"anna@example.com"};
        fields.name = row.name;
        fields.messageId = "run-7.anna@example.test";
        fields.attachment.shownName = "a.bin";
        fields.attachment.mimeType = "application/octet-stream";
        Composed c = compose(fields);
        ASSERT_TRUE(c.mail.parsed);
        EXPECT_EQ(c.mail.to, row.to);
        EXPECT_EQ(c.mail.messageId, "run-7.anna@example.test");
        // The id is given without angle brackets and written with them; the parser and messageIdOf
        // both return it without. The line breaks on both sides prove that it fills one unfolded
        // line.
        EXPECT_NE(headerBlock(c.bytes).find("\nMessage-Id: <run-7.anna@example.test>\n"),
                  std::string::npos)
            << headerBlock(c.bytes);
        EXPECT_EQ(c.mail.attachmentType, "application/octet-stream");
        // The declared type is taken from the delivery and not from the content: these are still
        // the PDF's bytes, sent as application/octet-stream.
        EXPECT_EQ(c.mail.attachment, pdf);
        EXPECT_EQ(mail::messageIdOf(c.bytes), "run-7.anna@example.test");
    }
}

TEST_F(MessageTest, AMessageIdOrAttachmentTypeThatWouldBreakAHeaderIsRefused) {
    struct Case {
        std::string messageId;
        std::string mimeType;
    };
    // Each row breaks one field and leaves the other empty, which means "use the default", so a
    // refusal has a single cause. An id needs ASCII text on both sides of its "@", without blanks
    // or brackets; a type needs text on both sides of its slash and no parameters.
    const Case cases[] = {
        {"id@example.test\r\nBcc: thief@evil.test", ""},
        {"id with blanks@example.test", ""},
        {"<id@example.test>", ""},
        {"no-at-sign", ""},
        {"@example.test", ""},
        {"id@", ""},
        {"id\xc3\xa9@example.test", ""},
        {"", "application/pdf\r\nBcc: thief@evil.test"},
        {"", "application/pdf; name=x.exe"},
        {"", "application"},
        {"", "/pdf"},
        {"", "text/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messageId + " / " + c.mimeType);
        mail::Delivery fields;
        fields.to = {"anna@example.com"};
        fields.messageId = c.messageId;
        fields.attachment.path = folder.path() / "anna@examplecom.pdf";
        fields.attachment.mimeType = c.mimeType;
        auto refused = mail::composeMessage(fields, "", kDate);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, mail::MailErrc::Compose);
        // The refused value may itself hold line breaks, so the message that describes it must not
        // repeat them raw.
        EXPECT_EQ(refused.error().message.find_first_of("\r\n"), std::string::npos)
            << refused.error().message;
    }
}

TEST(MakeMessageIdTest, TakesTheSendersDomainOrAStandIn) {
    struct Case {
        const char* sender;
        const char* domain;
    };
    // A domain beyond ASCII is turned into its "xn--" form, because the id has to be ASCII. A null
    // domain marks senders without one usable mailbox, for which the id falls back to the name
    // defaultHelo gives.
    const Case cases[] = {
        {"office@example.test", "@example.test"},
        {"Office <office@example.test>", "@example.test"},
        {"office@b\xc3\xbcro.example", "@xn--bro-hoa.example"},
        {"", nullptr},  // no sender: this computer's own name
        {"not an address", nullptr},
        {"a@example.test, b@example.test", nullptr},
    };
    for (const Case& c : cases) {
        const std::string id = mail::makeMessageId(c.sender);
        const std::string domain = c.domain ? c.domain : "@" + mail::defaultHelo("");
        EXPECT_EQ(id.find("tessaro.localhost"), std::string::npos) << id;
        // Must be an ASSERT: with a shorter id the subtraction on the next line would wrap around.
        // The domain includes its "@", so at least two characters have to stand before it; for
        // "@example.test", 13 long, the id needs 15 or more.
        ASSERT_GT(id.size(), domain.size() + 1) << c.sender;
        EXPECT_EQ(id.substr(id.size() - domain.size()), domain) << c.sender;
        EXPECT_EQ(id.find_first_of("<> \r\n"), std::string::npos) << id;
    }
}

TEST(AddressTest, OnlyOnePlainAddressPasses) {
    struct Case {
        const char* address;
        bool ok;
    };
    // Some literals are split after a hex escape because such an escape takes in every hex digit
    // that follows: "\xbf" directly before "anna" would swallow the "a". Apart from the form with
    // one "@", the rows cover characters that would end the address early in an SMTP command, and
    // invisible ones that make it look like another.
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
    // The message names the kind of problem, so the user learns the reason even though the
    // character itself cannot be seen.
    EXPECT_NE(refused.error().message.find("control character"), std::string::npos);
    // A C1 control (here CSI, which a terminal obeys) is shown escaped only.
    refused = mail::checkRecipientAddress(
        "anna\xc2\x9b"
        "2J@example.com");
    ASSERT_FALSE(refused.ok());
    // The two bytes C2 9B are one character, U+009B, and are shown as one escape. The "2J" after
    // them is ordinary text and stays as it is.
    EXPECT_NE(refused.error().message.find("\"anna<U+009B>2J@example.com\""), std::string::npos)
        << refused.error().message;
}

TEST(AddressTest, AnInvisibleFormatCharacterIsRefusedAndShownEscaped) {
    auto refused = mail::checkRecipientAddress("anna\xe2\x80\xae@example.com");
    ASSERT_FALSE(refused.ok());
    // A single address reports the general code Errc::Invalid; the check of a whole delivery
    // reports MailErrc::Address instead.
    EXPECT_EQ(refused.error().code, Errc::Invalid);
    EXPECT_NE(refused.error().message.find("\"anna<U+202E>@example.com\""), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().message.find("\xe2\x80\xae"), std::string::npos)
        << "the raw override must not reach the box";
}

TEST(AddressTest, SenderAddressTakesTheMailboxOfAFromText) {
    // An empty From is a valid answer, "no sender", and not a failure; callers have to tell the
    // two apart.
    EXPECT_EQ(mail::senderAddress("").value(), "");
    EXPECT_EQ(mail::senderAddress("office@example.test").value(), "office@example.test");
    EXPECT_EQ(mail::senderAddress("Office <office@example.test>").value(), "office@example.test");
    // The comma stands inside quotes and so does not separate two mailboxes. Splitting the text at
    // commas would refuse this sender.
    EXPECT_EQ(mail::senderAddress("\"Müller, Office\" <m@example.test>").value(), "m@example.test");
    EXPECT_FALSE(mail::senderAddress("a@example.test, b@example.test").ok());
    EXPECT_FALSE(mail::senderAddress("Office <office@example.test>\nBcc: x@y.z").ok());
    EXPECT_FALSE(mail::senderAddress("not an address").ok());
}

}  // namespace

namespace {

TEST_F(MessageTest, CopiesAndReplyToAreHeadersAndBlindCopiesOnlyWhenKept) {
    mail::Delivery fields;
    fields.to = {"anna@example.com", "bob@example.com"};
    fields.name = "Anna Müller";  // stands for one recipient only
    fields.cc = {"carla@example.com", "dan@example.com"};
    fields.bcc = {"eve.hidden@example.com"};
    fields.replyTo = "office@example.test";
    fields.attachment.shownName = "a.pdf";

    // Composed without a BccHeader argument, so this covers the default, which leaves blind copies
    // out.
    Composed sent = compose(fields);
    ASSERT_TRUE(sent.mail.parsed);
    EXPECT_EQ(sent.mail.to, "anna@example.com, bob@example.com");
    EXPECT_EQ(sent.mail.cc, "carla@example.com, dan@example.com");
    EXPECT_EQ(sent.mail.replyTo, "office@example.test");
    EXPECT_EQ(sent.mail.bcc, "");
    // Searches the whole message and not just the headers: a blind recipient must not show up
    // anywhere in what the others receive.
    EXPECT_EQ(sent.bytes.find("eve.hidden"), std::string::npos) << headerBlock(sent.bytes);
    for (const std::string& name : sent.mail.headerNames) {
        EXPECT_FALSE(equalsIgnoreCase(name, "Bcc"));
    }

    // compose() filled in the path on its own copy, so it is still empty here.
    fields.attachment.path = folder.path() / "anna@examplecom.pdf";
    // Keep writes the Bcc header for a message that is stored as a draft, where the blind
    // recipients would otherwise be lost. The To and Cc headers must not differ between the two
    // forms.
    auto draft = mail::composeMessage(fields, "", kDate, mail::BccHeader::Keep);
    ASSERT_TRUE(draft.ok()) << draft.error().message;
    const ParsedMail kept = parseMail(*draft);
    EXPECT_EQ(kept.bcc, "eve.hidden@example.com");
    EXPECT_EQ(kept.to, sent.mail.to);
    EXPECT_EQ(kept.cc, sent.mail.cc);
}

TEST_F(MessageTest, EveryAddressIsCheckedAndARefusedOneIsNamedWithItsHeader) {
    struct Case {
        const char* field;
        std::string address;
        std::string named;  // the message holds this
    };
    const Case cases[] = {
        {"to", "bob@example.com\r\nBcc: thief@evil.test", "e-mail address \"bob@example.com\\r\\n"},
        {"cc", "carla@example.com\r\nBcc: thief@evil.test",
         "Cc address \"carla@example.com\\r\\nBcc: thief@evil.test\" contains a control"},
        {"cc", "carla@example.com, thief@evil.test", "Cc address \"carla@example.com, thief"},
        {"cc", "", "Cc address is empty"},
        {"bcc", "not-an-address", "Bcc address \"not-an-address\" is not of the form"},
        {"bcc", "Eve <eve@example.com>", "Bcc address \"Eve <eve@example.com>\""},
        {"replyTo", "office@example.test\nBcc: thief@evil.test", "Reply-To address \"office"},
        {"replyTo", "office@example.test thief@evil.test", "Reply-To address \"office"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + ": " + c.address);
        mail::Delivery fields;
        fields.to = {"anna@example.com"};
        fields.attachment.path = folder.path() / "anna@examplecom.pdf";
        const std::string field = c.field;
        if (field == "to") {
            fields.to.push_back(c.address);
        } else if (field == "cc") {
            // The bad address comes second, so a check that looked only at the first entry of a
            // list would fail here.
            fields.cc = {"ok@example.com", c.address};
        } else if (field == "bcc") {
            fields.bcc = {c.address};
        } else {
            fields.replyTo = c.address;
        }
        auto checked = mail::checkDeliveryAddresses(fields);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().code, mail::MailErrc::Address);
        EXPECT_NE(checked.error().message.find(c.named), std::string::npos)
            << checked.error().message;
        EXPECT_EQ(checked.error().message.find_first_of("\r\n"), std::string::npos);
        // Composing must give the very same message as the check, so a caller that checks early
        // and one that only composes report the same cause.
        auto composed = mail::composeMessage(fields, "", kDate, mail::BccHeader::Keep);
        ASSERT_FALSE(composed.ok());
        EXPECT_EQ(composed.error().message, checked.error().message);
    }

    // Every address here is valid, yet copies alone are not enough: a message needs at least one
    // To address.
    mail::Delivery nobody;
    nobody.cc = {"carla@example.com"};
    nobody.attachment.path = folder.path() / "anna@examplecom.pdf";
    auto refused = mail::composeMessage(nobody, "", kDate);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("no To address"), std::string::npos);
}

TEST_F(MessageTest, AnHtmlAlternativeFollowsThePlainTextAndTheAttachmentStays) {
    mail::Delivery fields;
    fields.to = {"anna@example.com"};
    fields.subject = "Statement";
    fields.body = "Dear Anna,\r\nyour statement is attached.";
    fields.attachment.shownName = "anna@examplecom.pdf";

    Composed plain = compose(fields);
    EXPECT_EQ(plain.mail.structure, "multipart/mixed[text/plain,application/pdf]");
    EXPECT_EQ(plain.bytes.find("multipart/alternative"), std::string::npos);

    // Adds HTML to the same delivery. Its middle line is longer than 998 characters and holds a
    // dash beyond ASCII, so the HTML part needs a transfer encoding just as the text does.
    fields.html = "<p>Dear Anna,</p>\r\n<p>your statement — " + std::string(1200, 'x') +
                  " — is attached.</p>";
    Composed both = compose(fields);
    ASSERT_TRUE(both.mail.parsed);
    // The plain text comes first because a mail reader shows the last alternative it understands.
    // The attachment stays outside the alternative, or it would count as a third version of the
    // text.
    EXPECT_EQ(both.mail.structure,
              "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]");
    EXPECT_EQ(both.mail.body, "Dear Anna,\nyour statement is attached.");
    EXPECT_EQ(both.mail.bodyCharset, "utf-8");
    EXPECT_EQ(both.mail.html, "<p>Dear Anna,</p>\n<p>your statement — " + std::string(1200, 'x') +
                                  " — is attached.</p>");
    EXPECT_EQ(both.mail.htmlCharset, "utf-8");
    EXPECT_EQ(both.mail.attachmentName, "anna@examplecom.pdf");
    EXPECT_EQ(both.mail.attachment, pdf);
    // The HTML changes the parts alone; the message's own headers keep their names and their
    // order.
    EXPECT_EQ(both.mail.headerNames, plain.mail.headerNames);
}

TEST(BccHeaderTest, OnlyTheBccLinesOfTheHeaderBlockGo) {
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    };
    // Closes most of the cases. Its last line looks like a Bcc header but follows the empty line,
    // so it belongs to the body and must survive.
    const std::string rest = "Subject: S\nMessage-Id: <1@example.test>\n\nBcc: stays@body.test\n";
    // A removed header takes its continuation lines with it, those that begin with a blank or a
    // tab; left behind, they would join the header before. The name has to match as a whole, in
    // any letter case, and the other lines keep their own line ends.
    const Case cases[] = {
        {"none", "To: a@example.test\n" + rest, "To: a@example.test\n" + rest},
        {"one line", "To: a@example.test\nBcc: b@example.test\n" + rest,
         "To: a@example.test\n" + rest},
        {"folded, any case, blanks before the colon",
         "To: a@example.test\nBCC : b@example.test,\n\tc@example.test\n" + rest,
         "To: a@example.test\n" + rest},
        {"first and last header, twice",
         "bcc: b@example.test\nTo: a@example.test\nBcc: c@x.test\n" + rest,
         "To: a@example.test\n" + rest},
        {"CR LF line ends",
         "To: a@example.test\r\nBcc: b@example.test\r\n  c@x.test\r\nSubject: S\r\n\r\nBcc: x\r\n",
         "To: a@example.test\r\nSubject: S\r\n\r\nBcc: x\r\n"},
        {"a header named like it stays", "To: a@example.test\nBcc-Note: kept\nX-Bcc: kept\n" + rest,
         "To: a@example.test\nBcc-Note: kept\nX-Bcc: kept\n" + rest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stripped = mail::withoutBccHeader(c.message);
        ASSERT_TRUE(stripped.ok()) << stripped.error().message;
        EXPECT_EQ(*stripped, c.expected);
    }
}

TEST(ReadComposedTest, AllRecipientsOfToCcAndBccEachOnce) {
    // The To header holds commas that separate nothing, one inside a quoted name after an escaped
    // quote and one inside a comment, and it is folded before the second address. It still names
    // two recipients.
    const std::string message =
        "From: office@example.test\nTo: \"M\\\"uller, Anna\" (the, first) <anna@example.com>,\n"
        " bob@example.com\n"
        "Cc: carla@example.com, anna@EXAMPLE.com\nBcc: eve@example.com, Bob@example.com\n"
        "Message-Id: <7@example.test>\nMIME-Version: 1.0\nContent-Type: text/plain\n\nHi\n";
    auto read = mail::readComposed(message);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->recipient, "anna@example.com");
    EXPECT_EQ(read->to, (std::vector<std::string>{"anna@example.com", "bob@example.com"}));
    EXPECT_EQ(read->cc, (std::vector<std::string>{"carla@example.com", "anna@EXAMPLE.com"}));
    EXPECT_EQ(read->bcc, (std::vector<std::string>{"eve@example.com", "Bob@example.com"}));
    // The domain's letter case makes no other address; the local part's does.
    EXPECT_EQ(read->recipients,
              (std::vector<std::string>{"anna@example.com", "bob@example.com", "carla@example.com",
                                        "eve@example.com", "Bob@example.com"}));
    EXPECT_EQ(read->messageId, "7@example.test");
}

TEST(ReadComposedTest, ANoToOrABadCopyRefusesTheMessage) {
    auto message = [](const std::string& headers) {
        return "From: office@example.test\n" + headers +
               "Subject: Hi\nMIME-Version: 1.0\nContent-Type: text/plain\n\nHello\n";
    };
    struct Case {
        std::string headers;
        std::string cause;
    };
    const Case cases[] = {
        {"Cc: carla@example.com\n", "Its To header holds no address"},
        {"To: anna@example.com\nCc: Staff: carla@example.com;\n", "Its Cc header names a group"},
        {"To: anna@example.com\nBcc: eve@example.com, \"x\" <not an address>\n",
         "Its Bcc header lists 2 entries but holds 1 address"},
        {"To: anna@example.com, undisclosed-recipients:;\n", "Its To header names a group"},
        // What GMime cannot read as an address it leaves out: a recipient lost.
        {"To: anna@example.com\nBcc: eve@example.com, @@@\n",
         "Its Bcc header lists 2 entries but holds 1 address that"},
        {"To: anna@example.com\nCc: carla@example.com dan@example.com\n",
         "Its Cc header lists 1 entry but holds 2 addresses"},
        {"To: \"x\" <not an address>\n", "Its To header lists 1 entry but holds 0 addresses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        auto read = mail::readComposed(message(c.headers));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, mail::MailErrc::Address);
        EXPECT_NE(read.error().message.find(c.cause), std::string::npos) << read.error().message;
    }
}

TEST(AddressesTextTest, TheLedgerTextNamesEveryAddressAndCopiesOnlyWhenThereAreAny) {
    mail::Delivery delivery;
    // addressesText trims these blanks, while recipients() at the end returns the entry as it was
    // given.
    delivery.to = {" anna@example.com ", "bob@example.com"};
    EXPECT_EQ(delivery.addressesText(), "anna@example.com, bob@example.com");
    delivery.bcc = {"eve@example.com"};
    EXPECT_EQ(delivery.addressesText(), "anna@example.com, bob@example.com; bcc: eve@example.com");
    // Cc is set after Bcc but appears before it: the order of the text is fixed as to, cc, bcc.
    delivery.cc = {"carla@example.com", "dan@example.com"};
    EXPECT_EQ(delivery.addressesText(),
              "anna@example.com, bob@example.com; cc: carla@example.com, dan@example.com; bcc: "
              "eve@example.com");
    delivery.replyTo = "office@example.test";  // not a recipient
    EXPECT_EQ(
        delivery.recipients(),
        (std::vector<std::string>{" anna@example.com ", "bob@example.com", "carla@example.com",
                                  "dan@example.com", "eve@example.com"}));
}

}  // namespace
