/*
 * Gives mail tests what they need to send one message and check what became of it. A MailFolder
 * supplies the settings and the attachment, contextFor ties it to a prompt and a fixed clock, and
 * dispatchMail builds the channel from them, sends, and reports the outcome. The result is then
 * read back from disk: receivedFor looks through the servers' spool folder, while statsFor and
 * oauthFigures read their counter files. Unique addresses and client names are the keys that keep
 * one test's traffic apart from another's. Settings must be written before dispatchMail runs,
 * because channelFor reads them from the folder on each call.
 */
#include "MailTestSupport.h"

#include "common/AppInfo.h"
#include "common/WorkingFolder.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "mail/Message.h"
#include "support/PdfGen.h"

namespace tessaro::testing {

namespace {

// An unset variable and an empty one look the same to callers, since std::string cannot be built
// from a null pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Port 0 stands for "not set". std::stoi throws on a value that does not start with a number, so a
// malformed variable ends in an exception, not in 0.
int envPort(const char* name) {
    std::string value = env(name);
    return value.empty() ? 0 : std::stoi(value);
}

// The text getter hands over a new string that must be freed here, while the charset name still
// belongs to the part and is only copied.
std::string textOf(GMimeTextPart* part, std::string& charset) {
    char* text = g_mime_text_part_get_text(part);
    std::string out = lfLineEnds(text == nullptr ? "" : text);
    g_free(text);
    const char* named = g_mime_text_part_get_charset(part);
    charset = named == nullptr ? "" : named;
    return out;
}

// Writing the wrapper to a stream undoes the transfer encoding, so base64 comes out as the
// original bytes. A part without content gives an empty string.
std::string decodedContent(GMimePart* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (wrapper == nullptr) {
        return {};
    }
    GMimeStream* stream = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, stream);
    // The byte array belongs to the stream, so it is copied, by length because the data may hold
    // zero bytes, before the stream is released.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(stream);
    return out;
}

std::string listText(InternetAddressList* list) {
    if (list == nullptr) {
        return {};
    }
    // FALSE leaves names unencoded, so a non-ASCII display name comes out readable and not as an
    // encoded word.
    char* text = internet_address_list_to_string(list, nullptr, FALSE);
    std::string out = text == nullptr ? "" : text;
    g_free(text);
    return out;
}

// Takes the parts of a multipart apart: the first text/plain is the body,
// the first text/html the alternative, any other leaf part the attachment.
void readParts(GMimeObject* object, ParsedMail& mail) {
    // Each call appends its own type to the structure before going into its children, so a nested
    // mail gives "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]".
    GMimeContentType* type = g_mime_object_get_content_type(object);
    char* mime = g_mime_content_type_get_mime_type(type);
    const std::string mimeType = mime;
    g_free(mime);
    mail.structure += mimeType;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        mail.structure += "[";
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            if (i > 0) {
                mail.structure += ",";
            }
            readParts(g_mime_multipart_get_part(multipart, i), mail);
        }
        // The emptiness test on body is what selects the first plain text; a later text/plain part
        // falls through to the attachment branch once body is filled. The html branch works the
        // same way.
        mail.structure += "]";
    } else if (GMIME_IS_TEXT_PART(object) && mimeType == "text/plain" && mail.body.empty()) {
        mail.body = textOf(GMIME_TEXT_PART(object), mail.bodyCharset);
    } else if (GMIME_IS_TEXT_PART(object) && mimeType == "text/html" && mail.html.empty()) {
        mail.html = textOf(GMIME_TEXT_PART(object), mail.htmlCharset);
    } else if (GMIME_IS_PART(object)) {
        // The attachment fields hold one part, so with several such leaves the last one visited
        // stays.
        mail.attachmentType = mimeType;
        const char* name = g_mime_part_get_filename(GMIME_PART(object));
        mail.attachmentName = name == nullptr ? "" : name;
        mail.attachment = decodedContent(GMIME_PART(object));
    }
}

}  // namespace

// Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", a lone CR stays, and
// "\r\r\n" becomes "\r\n".
std::string lfLineEnds(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

std::optional<ServerEnv> serverEnv() {
    ServerEnv e;
    // The plain port decides whether the servers count as running. The other values are not
    // checked, so an unset one stays 0 or empty in the result.
    e.plainPort = envPort("TESSARO_SMTP_PLAIN_PORT");
    if (e.plainPort == 0) {
        return std::nullopt;
    }
    e.starttlsPort = envPort("TESSARO_SMTP_STARTTLS_PORT");
    e.tlsPort = envPort("TESSARO_SMTP_TLS_PORT");
    e.silentPort = envPort("TESSARO_SMTP_SILENT_PORT");
    e.stallPort = envPort("TESSARO_SMTP_STALL_PORT");
    e.closedPort = envPort("TESSARO_SMTP_CLOSED_PORT");
    e.delayPort = envPort("TESSARO_SMTP_DELAY_PORT");
    e.flakyPort = envPort("TESSARO_SMTP_FLAKY_PORT");
    e.refusingPort = envPort("TESSARO_SMTP_REFUSING_PORT");
    e.ratePort = envPort("TESSARO_SMTP_RATE_PORT");
    e.dropPort = envPort("TESSARO_SMTP_DROP_PORT");
    e.utf8Port = envPort("TESSARO_SMTP_UTF8_PORT");
    e.pipeliningPort = envPort("TESSARO_SMTP_PIPELINING_PORT");
    e.oauthPort = envPort("TESSARO_SMTP_OAUTH_PORT");
    e.oauthUrl = env("TESSARO_OAUTH_URL");
    e.tooMuchPort = envPort("TESSARO_SMTP_TOOMUCH_PORT");
    e.rate20Port = envPort("TESSARO_SMTP_RATE20_PORT");
    e.heloCheckPort = envPort("TESSARO_SMTP_HELOCHECK_PORT");
    e.greet554Port = envPort("TESSARO_SMTP_GREET554_PORT");
    e.stats = env("TESSARO_SMTP_STATS");
    e.spool = env("TESSARO_SMTP_SPOOL");
    e.caFile = env("TESSARO_SMTP_CA");
    e.user = env("TESSARO_SMTP_USER");
    e.password = env("TESSARO_SMTP_PASS");
    e.refusedDomain = env("TESSARO_SMTP_REFUSED_DOMAIN");
    return e;
}

void loadServerEnv(ServerEnv& out) {
    auto e = serverEnv();
    if (!e) {
        // GTEST_FAIL returns from this function only, which is why it must be void, and out keeps
        // its old values. The caller goes on unless it checks for the fatal failure itself.
        GTEST_FAIL() << kNoServers;
    }
    out = *e;
}

std::string uniqueAddress(const std::string& domain) {
    static std::atomic<int> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "r" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(now % 1000000) + "@" + domain;
}

std::vector<Received> receivedFor(const ServerEnv& e, const std::string& server,
                                  const std::string& address) {
    std::vector<Received> found;
    const std::filesystem::path folder = e.spool / server;
    {
        // With the error code passed, a server folder that does not exist yet gives an empty
        // result and not an exception.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.path().extension() != ".msg") {
                continue;
            }
            std::string text = readFile(entry.path());
            // A saved file is a head of envelope lines, a blank line, then the message. A file
            // without the blank line is skipped.
            size_t headEnd = text.find("\n\n");
            if (headEnd == std::string::npos) {
                continue;
            }
            Received received;
            // The + 1 keeps the line feed of the last head line, so the find in the loop below
            // succeeds for every line.
            std::string head = text.substr(0, headEnd + 1);
            received.content = text.substr(headEnd + 2);
            size_t start = 0;
            while (start < head.size()) {
                size_t end = head.find('\n', start);
                std::string line = head.substr(start, end - start);
                start = end + 1;
                if (line.rfind("MAIL FROM:<", 0) == 0) {
                    received.mailFrom = line.substr(11, line.size() - 12);
                } else if (line.rfind("RCPT TO:<", 0) == 0) {
                    received.rcptTo.push_back(line.substr(9, line.size() - 10));
                } else if (line == "AUTH:yes") {
                    received.authenticated = true;
                } else if (line == "SMTPUTF8:yes") {
                    received.smtpUtf8 = true;
                }
            }
            // The address must match exactly, case included. The break adds a message once even if
            // it names the address twice. Results come in directory order, which is not the order
            // of arrival.
            for (const std::string& rcpt : received.rcptTo) {
                if (rcpt == address) {
                    found.push_back(received);
                    break;
                }
            }
        }
    }
    return found;
}

std::map<std::string, int> oauthFigures(const ServerEnv& e, const std::string& clientId) {
    // The four names are present from the start, so a missing file reads as zeros. A repeated name
    // keeps its last count, and further names in the file are added to the map.
    std::map<std::string, int> figures{
        {"refreshes", 0}, {"device", 0}, {"logins", 0}, {"refused", 0}};
    std::ifstream in(e.stats / "oauth-tokens" / clientId);
    std::string name;
    int count = 0;
    while (in >> name >> count) {
        figures[name] = count;
    }
    return figures;
}

ServerStats statsFor(const ServerEnv& e, const std::string& server, const std::string& client) {
    ServerStats stats;
    std::ifstream in(e.stats / server / client);
    std::string name;
    int count = 0;
    // Reads pairs of a name and a number until the file ends or a pair does not fit. Unknown names
    // are read past, and a missing file leaves the zeros.
    while (in >> name >> count) {
        if (name == "connections") {
            stats.connections = count;
        } else if (name == "replies") {
            stats.replies = count;
        } else if (name == "refusals") {
            stats.refusals = count;
        } else if (name == "messages") {
            stats.messages = count;
        } else if (name == "logins") {
            stats.logins = count;
        } else if (name == "pipelined") {
            stats.pipelined = count;
        }
    }
    return stats;
}

std::string uniqueClient() {
    std::string address = uniqueAddress("x");
    // Only the part before the @ is used, giving for example "client-r4711-0-123456", which fits
    // in a URL path and in a file name under the stats folder.
    return "client-" + address.substr(0, address.find('@'));
}

mail::SmtpServer relayFor(int port, const std::string& client) {
    mail::SmtpServer server = mail::parseMailServer("127.0.0.1:" + std::to_string(port)).value();
    server.url += "/" + client;
    return server;
}

ParsedMail parseMail(const std::string& bytes) {
    // GMime has to be initialised before the first call into it.
    mail::ensureGMime();
    ParsedMail mail;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // The parser and the stream are reference counted, so this function can give up its own
    // references as soon as the message is built.
    g_object_unref(parser);
    g_object_unref(stream);
    // On a failed parse the result has parsed false and its other fields empty, so tests should
    // check that flag first.
    if (message == nullptr) {
        return mail;
    }
    mail.parsed = true;
    mail.to = listText(g_mime_message_get_to(message));
    mail.cc = listText(g_mime_message_get_cc(message));
    mail.bcc = listText(g_mime_message_get_bcc(message));
    mail.replyTo = listText(g_mime_message_get_reply_to(message));
    mail.from = listText(g_mime_message_get_from(message));
    const char* subject = g_mime_message_get_subject(message);
    mail.subject = subject == nullptr ? "" : subject;
    const char* id = g_mime_message_get_message_id(message);
    mail.messageId = id == nullptr ? "" : id;
    // Takes the header's text as written, not a parsed date, so a test can compare its exact form.
    const char* date = g_mime_object_get_header(GMIME_OBJECT(message), "Date");
    mail.date = date == nullptr ? "" : date;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        mail.headerNames.push_back(
            g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i)));
    }
    GMimeObject* top = g_mime_message_get_mime_part(message);
    // For a message that is not a multipart, parts stays 0 although its single part is still read
    // into the fields.
    if (top != nullptr) {
        if (GMIME_IS_MULTIPART(top)) {
            mail.parts = g_mime_multipart_get_count(GMIME_MULTIPART(top));
        }
        readParts(top, mail);
    }
    // The strings and lists read above belong to the message, so they had to be copied before this
    // release.
    g_object_unref(message);
    return mail;
}

MailFolder::MailFolder() = default;

void MailFolder::writeSettings(const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    writeFile(path() / "tso.ini", text);
}

std::string MailFolder::writePdf(const std::string& fileName) const {
    // The namespace is spelled out because the member of the same name would otherwise hide the
    // free function.
    testing::writePdf(path() / fileName, onePerPage({"Statement for " + fileName, "Page two"}));
    return readFile(path() / fileName);
}

// msmtp refuses a configuration holding a password that others can read, hence mode 0600. In the
// script, exec lets msmtp take the shell's place, so its exit status reaches the caller directly,
// and "$@" passes the arguments on unchanged.
std::filesystem::path MailFolder::msmtpWrapper(const ServerEnv& e) const {
    const std::filesystem::path config = path() / "msmtprc";
    writeFile(config, "account default\nhost 127.0.0.1\nport " + std::to_string(e.plainPort) +
                          "\nauth plain\nuser " + e.user + "\npassword " + e.password +
                          "\ntls off\nfrom office@example.test\n");
    ::chmod(config.c_str(), 0600);
    return script("sendmail-msmtp", "exec /usr/bin/msmtp -C '" + config.string() + "' \"$@\"\n");
}

// The shebang line is added here, so the body holds commands only. The file lands in the working
// folder itself.
std::filesystem::path MailFolder::script(const std::string& name, const std::string& body) const {
    const std::filesystem::path file = path() / name;
    writeFile(file, "#!/bin/sh\n" + body);
    ::chmod(file.c_str(), 0700);
    return file;
}

std::vector<std::string> MailFolder::smtpSettings(const ServerEnv& e, const std::string& server,
                                                  const std::vector<std::string>& extra) const {
    std::vector<std::string> lines = {"[MailClient]",
                                      "Mail=SMTP",
                                      "[SMTP]",
                                      "MailServer=" + server,
                                      "user=" + e.user,
                                      "pass=" + e.password,
                                      "from=Office <office@example.test>"};
    // The extra lines follow the [SMTP] keys, so they belong to that section until one of them
    // opens another. Nothing is written here; the caller passes the result to writeSettings.
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

// The context keeps a pointer to the prompt, which must outlive it. The outbox is left unset, so
// sends go straight to the channel unless the test sets one.
MailContext contextFor(const MailFolder& folder, RecordingPrompt& prompt) {
    MailContext context;
    context.workingFolder = folder.path();
    context.prompt = &prompt;
    context.environment.clock = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1766059200));
    };
    return context;
}

std::unique_ptr<mail::Channel> channelFor(const std::string& code, const MailContext& context) {
    mail::MailConfig config = mail::MailConfig::read(context.workingFolder);
    // The code given replaces the one read from the settings, so one folder can serve tests of
    // several channels. The SMTP section is read only when that code is SMTP.
    config.clientCode = code;
    if (code == "SMTP") {
        config.smtp = settings::readSmtpSettings(context.workingFolder);
    }
    return mail::makeChannel(config, context.environment);
}

DispatchOutcome dispatchMail(const std::string& code, const SendArgs& args,
                             const MailContext& context, const std::string& messageId,
                             const std::function<void(mail::Delivery&)>& adjust) {
    DispatchOutcome outcome;
    std::unique_ptr<mail::Channel> channel = channelFor(code, context);
    // An unknown code gives an outcome with channelCalled still false, and no box is shown.
    if (!channel) {
        return outcome;
    }
    if (context.outbox) {
        // The outbox takes ownership of the real channel, so the calls below, busyWhileSending
        // included, go to the outbox.
        channel = mail::makeOutbox(std::move(channel), *context.outbox);
    }
    outcome.channelCalled = true;
    const bool busy = channel->busyWhileSending();
    if (busy) {
        context.prompt->setBusy(true);
    }
    mail::Delivery delivery;
    delivery.value = args.Name;
    delivery.to = {args.emailaddress};
    delivery.name = args.Name;
    delivery.subject = args.Subject;
    delivery.body = args.body;
    delivery.attachment.path = findEntry(context.workingFolder, args.FileName);
    delivery.attachment.shownName = args.FileName;
    delivery.messageId = messageId;
    // Runs after every field is filled, so it can override any of them, the attachment and the
    // Message-ID included.
    if (adjust) {
        adjust(delivery);
    }
    const mail::SendResult sent = channel->send(delivery);
    // The wait cursor ends before any box appears; with a busy channel the prompt records true,
    // then false.
    if (busy) {
        context.prompt->setBusy(false);
    }
    // Copied before the success check, so a failed send reports its Message-ID too.
    outcome.messageId = sent.messageId;
    if (sent.ok()) {
        outcome.delivered = true;
        return outcome;
    }
    outcome.failure = sent.failure->message;
    outcome.code = sent.failure->code;
    // Only the other branch sets mailErrorShown, which lets a test tell the two kinds of box
    // apart.
    if (sent.box == mail::FailureBox::CannotSend) {
        context.prompt->message(mail::cannotSendText(args.emailaddress, outcome.failure,
                                                     outcome.code == mail::MailErrc::Address),
                                appTitle());
    } else {
        context.prompt->message(
            mail::mailErrorText(args.emailaddress, outcome.failure,
                                mail::mailProgramRan(channel->code(), outcome.code)),
            appTitle());
        outcome.mailErrorShown = true;
    }
    if (sent.followUp) {
        // The sign-off after a failed sign-on: the mail client is where to look.
        context.prompt->message(mail::mailErrorText(args.emailaddress, *sent.followUp), appTitle());
        // Both messages are kept, joined by a CR, while outcome.code stays that of the first
        // failure. The flag is set here too, since this second box is a mail error box even if the
        // first was not.
        outcome.failure += "\r" + *sent.followUp;
        outcome.mailErrorShown = true;
    }
    return outcome;
}

}  // namespace tessaro::testing
