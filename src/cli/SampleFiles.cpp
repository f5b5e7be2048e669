/*
 * Builds the contents of a working folder's sample files as strings: a one-page PDF cover, a mail
 * template and a commented settings file. Nothing is written to disk here; the caller gets the
 * bytes. The cover is put together from kCoverLines, which coverContent turns into drawing
 * commands and sampleCoverPdf wraps in the PDF objects and the offset table, while the other two
 * are fixed text.
 */
#include "cli/SampleFiles.h"

#include <cstdio>
#include <vector>

namespace tessaro::cli {
namespace {

// The cover's lines, top down; plain ASCII with no parenthesis or backslash,
// so they stand in a PDF string as they are.
constexpr const char* kCoverLines[] = {
    "Sample cover",
    "",
    "This is the cover document of your Tessaro working folder, header.pdf.",
    "Every recipient's PDF is made of this document followed by the",
    "recipient's pages. Its first page is left out unless you ask to keep it",
    "- No Header in the window, --header on the command line - so a covering",
    "letter on the second page goes to everyone.",
    "",
    "Replace this file with your own letterhead or covering letter.",
};

// Td moves relative to the start of the current line, so the steps add up: the title stands at
// height 700 in size 20, the next line at 700 - 34 = 666 in size 11, then 650, 634 and so on. An
// empty line draws nothing but still moves down, which makes the gap between paragraphs.
std::string coverContent() {
    std::string content = "BT\n/F1 20 Tf\n72 700 Td\n";
    bool first = true;
    for (const char* line : kCoverLines) {
        content += std::string("(") + line + ") Tj\n";
        if (first) {
            content += "/F1 11 Tf\n0 -34 Td\n";
            first = false;
        } else {
            content += "0 -16 Td\n";
        }
    }
    content += "ET\n";
    return content;
}

}  // namespace

std::string sampleCoverPdf() {
    const std::string content = coverContent();
    // The entry at index i becomes object i + 1, and references such as "4 0 R" rely on that, so
    // reordering the list means renumbering them. Helvetica is one of PDF's standard fonts, so no
    // font data is embedded.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    };
    // By PDF convention, a comment with bytes above 127 marks the file as binary for tools that
    // would otherwise treat it as text.
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at its number. The header is 9 + 6
        // bytes long, which puts the first object at 15.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // One more entry than there are objects, because entry 0 is the head of the free list.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        // A table entry must be exactly 20 bytes, counting the space and line break at its end;
        // the 21st is for the terminating null.
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string sampleDefaultTemplate() {
    return "SUBJECT:Your documents\n"
           "Dear customer,\n"
           "\n"
           "please find your documents attached.\n"
           "\n"
           "Kind regards\n";
}

// The headers of [Message] and [Burst] are commented out along with their keys. Whoever enables a
// key there must enable its header too, or the key falls under [SMTP], the last active section.
std::string sampleSettingsFile() {
    return "; Tessaro's settings for this working folder. A line that starts with \";\"\n"
           "; is a comment. Set the mail with tessaro-cli setup (or Mail Setup in the\n"
           "; window) and try it with tessaro-cli check.\n"
           "\n"
           "; Mail: the mail channel. SMTP sends through the server of [SMTP]; OL and OE\n"
           "; hand each message to the sendmail program named by Sendmail (OE sends the\n"
           "; body exactly as typed). Empty: each recipient's PDF is saved and nothing\n"
           "; is mailed.\n"
           "[MailClient]\n"
           "Mail=\n"
           "Sendmail=/usr/sbin/sendmail\n"
           "\n"
           "; MailServer: host, host:port, smtp://host:port or smtps://host (TLS from\n"
           "; the start, also on port 465); the default port is 25. user and from: the\n"
           "; login name and the sender address. The password is stored protected by\n"
           ";   tessaro-cli setup --password-stdin\n"
           "; never type it into this file: a password written here stays readable.\n"
           "; security: starttls (the default: STARTTLS before the password goes to\n"
           "; another computer), tls (TLS from the start) or none (the password may\n"
           "; travel unencrypted).\n"
           "; Rate: messages a minute (0: no limit); Retries and RetryWait (seconds)\n"
           "; after a temporary refusal.\n"
           "[SMTP]\n"
           "MailServer=\n"
           "user=\n"
           "pass=\n"
           "from=\n"
           ";Rate=0\n"
           ";Retries=3\n"
           ";RetryWait=5\n"
           "\n"
           "; Copies of every message, several addresses separated by \";\".\n"
           ";[Message]\n"
           ";Cc=\n"
           ";Bcc=\n"
           ";ReplyTo=\n"
           "\n"
           "; Where a page without a routing tag goes: Skip (to nobody) or Previous\n"
           "; (with the tagged page before it).\n"
           ";[Burst]\n"
           ";FollowOnPages=Skip\n";
}

}  // namespace tessaro::cli
