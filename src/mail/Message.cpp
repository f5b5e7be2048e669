#include "mail/Message.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/FileIo.h"
#include "common/Text.h"
#include "mail/MailErrc.h"

namespace tessaro::mail {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GString = std::unique_ptr<char, GFree>;

// The text shown in a description: quoted, with control characters written
// as escapes so that no description carries a raw CR or LF.
std::string quoted(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 32 || u == 127) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += "\"";
    // C1 controls and bidi characters are shown as <U+XXXX>, never raw.
    return visibleForm(out);
}

std::string validUtf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::string(text);
    }
    GString fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return std::string(fixed.get());
}

// Every CR LF pair and every lone CR become LF: the message is written with
// LF line ends and each transport converts to its own.
std::string unixLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string withoutControlChars(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) {
            c = '_';
        }
    }
    return out;
}

// The text as RFC 2047 encoded words ("=?UTF-8?B?...?="), folded so that no
// line is long, each word holding whole UTF-8 characters. Used where the
// text's own blanks at its ends must survive a reader's unfolding.
std::string encodedWordsHeader(const std::string& utf8) {
    constexpr size_t kBytesPerWord = 39;  // 52 base64 characters, a line under 78
    std::string raw;
    size_t start = 0;
    while (start < utf8.size()) {
        size_t end = std::min(start + kBytesPerWord, utf8.size());
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
            --end;
        }
        GString encoded(
            g_base64_encode(reinterpret_cast<const guchar*>(utf8.data() + start), end - start));
        raw += (start == 0 ? " " : "\n ");
        raw += "=?UTF-8?B?" + std::string(encoded.get()) + "?=";
        start = end;
    }
    return raw + "\n";
}

}  // namespace

void ensureGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

namespace {

// Why the text is not one plain address; the messages call it by the noun
// ("e-mail address", "Cc address").
Result<void> checkAddress(std::string_view address, const std::string& noun) {
    if (address.empty()) {
        return fail("The " + noun + " is empty.");
    }
    const std::string shown = "The " + noun + " " + quoted(address);
    // C0 controls, DEL and the C1 controls (U+0080 to U+009F).
    if (hasControlChar(address)) {
        return fail(shown +
                    " contains a control character (such as a line break) and was refused.");
    }
    // A bidi control, a byte-order mark or a zero-width character makes the
    // address read differently from where it goes; the message shows each one
    // as <U+XXXX> so the user sees what is there.
    if (hasFormatChar(address)) {
        return fail(Errc::Invalid, "The " + noun + " \"" + visibleForm(address) +
                                       "\" contains an invisible formatting character "
                                       "(shown as <U+...>) and was refused.");
    }
    if (address.find_first_of(" \t") != std::string_view::npos) {
        return fail(shown + " contains white space.");
    }
    if (address.find_first_of(",;") != std::string_view::npos) {
        return fail(shown + " holds a list separator; each address is given on its own.");
    }
    if (address.find_first_of("<>()[]\"\\:") != std::string_view::npos) {
        return fail(shown + " contains a character that a plain e-mail address cannot hold.");
    }
    size_t at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size() ||
        address.find('@', at + 1) != std::string_view::npos) {
        return fail(shown + " is not of the form local@domain.");
    }
    return {};
}

}  // namespace

Result<void> checkRecipientAddress(std::string_view address) {
    return checkAddress(address, "e-mail address");
}

Result<void> checkDeliveryAddresses(const Delivery& delivery, AddressCheck check) {
    const bool whole = check == AddressCheck::Whole;
    if (whole && delivery.to.empty()) {
        return fail(MailErrc::Address, "The message has no To address.");
    }
    struct Field {
        const std::vector<std::string>& addresses;
        const char* noun;
    };
    const std::vector<std::string> replyTo = delivery.replyTo.empty()
                                                 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{delivery.replyTo};
    const Field fields[] = {
        {delivery.to, "e-mail address"},
        {delivery.cc, "Cc address"},
        {delivery.bcc, "Bcc address"},
        {replyTo, "Reply-To address"},
    };
    for (const Field& field : fields) {
        for (const std::string& address : field.addresses) {
            if (!whole && !hasControlChar(address)) {
                continue;
            }
            if (auto ok = checkAddress(whole ? address : trimSpaces(address), field.noun); !ok) {
                return fail(MailErrc::Address, ok.error().message);
            }
        }
    }
    return {};
}

namespace {

// How many entries an address header's text lists: its pieces between the
// commas outside quotes, comments and angle brackets, blank ones left out.
int listedEntries(std::string_view value) {
    int entries = 0;
    bool inPiece = false;
    bool inQuotes = false;
    int comment = 0;
    bool angle = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (inQuotes) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            }
            continue;
        }
        if (comment > 0) {
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                ++comment;
            } else if (c == ')') {
                --comment;
            }
            continue;
        }
        if (c == '(') {
            comment = 1;  // a comment alone is no entry
            continue;
        }
        if (angle) {
            angle = c != '>';
            continue;
        }
        if (c == ',') {
            inPiece = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (!inPiece) {
            inPiece = true;
            ++entries;
        }
        inQuotes = c == '"';
        angle = c == '<';
    }
    return entries;
}

// The entries of every header of that name in the message.
int listedEntries(GMimeMessage* message, const char* name) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    int entries = 0;
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* raw = g_mime_header_get_raw_value(header);
        if (raw != nullptr && equalsIgnoreCase(g_mime_header_get_name(header), name)) {
            entries += listedEntries(raw);
        }
    }
    return entries;
}

// The addresses of one header of a reviewed message, each a mailbox that
// checkRecipientAddress accepts. GMime leaves out what it cannot read as an
// address; an entry left out so would be a recipient dropped without a word.
Result<std::vector<std::string>> addressesOf(GMimeMessage* message, InternetAddressList* list,
                                             const std::string& header) {
    std::vector<std::string> addresses;
    const int count = list == nullptr ? 0 : internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* entry = internet_address_list_get_address(list, i);
        if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) {
            return fail(MailErrc::Address,
                        "Its " + header + " header names a group, not one address.");
        }
        std::string address = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
        if (auto ok = checkRecipientAddress(address); !ok) {
            return fail(MailErrc::Address, "Its " + header + " header: " + ok.error().message);
        }
        addresses.push_back(std::move(address));
    }
    if (const int listed = listedEntries(message, header.c_str()); listed != count) {
        const auto counted = [](int n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        return fail(MailErrc::Address, "Its " + header + " header lists " +
                                           counted(listed, "entry", "entries") + " but holds " +
                                           counted(count, "address", "addresses") +
                                           " that can be read.");
    }
    return addresses;
}

}  // namespace

Result<ReviewedMessage> readComposed(std::string_view bytes) {
    ensureGMime();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    // GMime takes nearly any text for a message; one without a body part
    // was not composed by a channel.
    if (!message || g_mime_message_get_mime_part(message.get()) == nullptr) {
        return fail(MailErrc::Compose, "It is not a composed e-mail message.");
    }
    ReviewedMessage reviewed;
    struct Field {
        std::vector<std::string>& addresses;
        InternetAddressList* list;
        const char* header;
    };
    const Field fields[] = {
        {reviewed.to, g_mime_message_get_to(message.get()), "To"},
        {reviewed.cc, g_mime_message_get_cc(message.get()), "Cc"},
        {reviewed.bcc, g_mime_message_get_bcc(message.get()), "Bcc"},
    };
    for (const Field& field : fields) {
        Result<std::vector<std::string>> addresses =
            addressesOf(message.get(), field.list, field.header);
        if (!addresses) {
            return addresses.error();
        }
        field.addresses = std::move(addresses.value());
    }
    if (reviewed.to.empty()) {
        return fail(MailErrc::Address,
                    "Its To header holds no address; a message goes to one address or more.");
    }
    reviewed.recipient = reviewed.to.front();
    std::vector<std::string> all = reviewed.to;
    all.insert(all.end(), reviewed.cc.begin(), reviewed.cc.end());
    all.insert(all.end(), reviewed.bcc.begin(), reviewed.bcc.end());
    reviewed.recipients = uniqueAddresses(all);
    if (const char* id = g_mime_message_get_message_id(message.get()); id != nullptr) {
        reviewed.messageId = id;
    }
    return reviewed;
}

namespace {

std::string droppedBccLines(std::string_view composed) {
    std::string out;
    out.reserve(composed.size());
    size_t start = 0;
    bool dropping = false;
    while (start < composed.size()) {
        size_t end = composed.find('\n', start);
        const size_t next = end == std::string_view::npos ? composed.size() : end + 1;
        const std::string_view line = composed.substr(start, next - start);
        if (line == "\n" || line == "\r\n") {
            // The end of the header block: the rest goes as it stands.
            out += composed.substr(start);
            return out;
        }
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (!continuation) {
            const size_t colon = line.find(':');
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
                name.remove_suffix(1);
            }
            dropping = colon != std::string_view::npos && equalsIgnoreCase(name, "Bcc");
        }
        if (!dropping) {
            out += line;
        }
        start = next;
    }
    return out;
}

}  // namespace

Result<std::string> withoutBccHeader(std::string_view composed) {
    std::string out = droppedBccLines(composed);
    // What GMime still reads as blind copies would reach every recipient.
    ensureGMime();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(out.data(), out.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    InternetAddressList* bcc = message ? g_mime_message_get_bcc(message.get()) : nullptr;
    if (bcc != nullptr && internet_address_list_length(bcc) > 0) {
        return fail(MailErrc::Compose,
                    "Its Bcc header cannot be removed, so its blind copies would show.");
    }
    return out;
}

std::string messageIdOf(std::string_view message) {
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        std::string_view line = message.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.empty() || line == "\r") {
            break;
        }
        if (line.size() > 11 && equalsIgnoreCase(line.substr(0, 11), "Message-ID:")) {
            std::string id = trimSpaces(line.substr(11));
            while (!id.empty() && (id.back() == '\r' || id.back() == '\t')) {
                id.pop_back();
            }
            if (id.size() >= 2 && id.front() == '<' && id.back() == '>') {
                id = id.substr(1, id.size() - 2);
            }
            return id;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

Result<std::string> senderAddress(std::string_view from) {
    if (from.empty()) {
        return std::string();
    }
    const std::string shown = quoted(from);
    if (hasControlChar(from)) {
        return fail("The sender address " + shown + " contains a control character.");
    }
    if (checkRecipientAddress(from)) {
        return std::string(from);
    }
    ensureGMime();
    const std::string text(from);
    GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
    if (!list || internet_address_list_length(list.get()) != 1 ||
        !INTERNET_ADDRESS_IS_MAILBOX(internet_address_list_get_address(list.get(), 0))) {
        return fail("The sender address " + shown + " is not one e-mail address.");
    }
    auto* mailbox = INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(list.get(), 0));
    std::string address = internet_address_mailbox_get_addr(mailbox);
    if (auto ok = checkRecipientAddress(address); !ok) {
        return fail("The sender address " + shown + " is not one e-mail address.");
    }
    return address;
}

namespace {

// Why the text is not a Message-ID that can go into a header as it stands;
// ok when it is.
Result<void> checkMessageId(std::string_view id) {
    const bool visibleAscii = std::all_of(id.begin(), id.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 32 && u < 127 && c != '<' && c != '>';
    });
    const size_t at = id.find('@');
    if (!visibleAscii || at == std::string_view::npos || at == 0 || at + 1 == id.size()) {
        return fail(MailErrc::Compose,
                    "The Message-ID " + quoted(id) + " is not of the form left@right.");
    }
    return {};
}

// The attachment's MIME type as its two halves; application/pdf when empty.
Result<std::pair<std::string, std::string>> mimeTypeOf(std::string_view mimeType) {
    if (mimeType.empty()) {
        return std::pair<std::string, std::string>("application", "pdf");
    }
    // RFC 2045 token characters: visible ASCII without tspecials.
    const auto isToken = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u > 32 && u < 127 &&
                   std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
        });
    };
    const size_t slash = mimeType.find('/');
    if (slash == std::string_view::npos || !isToken(mimeType.substr(0, slash)) ||
        !isToken(mimeType.substr(slash + 1))) {
        return fail(MailErrc::Compose,
                    "The attachment's MIME type " + quoted(mimeType) + " is not type/subtype.");
    }
    return std::pair<std::string, std::string>(mimeType.substr(0, slash),
                                               mimeType.substr(slash + 1));
}

// From, To, Cc, Reply-To (and Bcc when kept), Subject, Date and Message-ID
// of the message.
void setHeaders(GMimeMessage* message, const Delivery& delivery, const std::string& from,
                const std::string& messageId, std::chrono::system_clock::time_point date,
                BccHeader bcc) {
    if (!from.empty()) {
        const std::string sender = validUtf8(from);
        GObjectPtr<InternetAddressList> parsed(
            internet_address_list_parse(nullptr, sender.c_str()));
        internet_address_list_append(g_mime_message_get_from(message), parsed.get());
    }
    // A name stands for one recipient; with several To addresses none is
    // written.
    const std::string name = validUtf8(delivery.name);
    for (const std::string& to : delivery.to) {
        const bool withName =
            delivery.to.size() == 1 && !name.empty() && name != to && !hasControlChar(name);
        g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO,
                                   withName ? name.c_str() : nullptr, to.c_str());
    }
    for (const std::string& cc : delivery.cc) {
        g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_CC, nullptr, cc.c_str());
    }
    if (bcc == BccHeader::Keep) {
        for (const std::string& blind : delivery.bcc) {
            g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_BCC, nullptr, blind.c_str());
        }
    }
    if (!delivery.replyTo.empty()) {
        g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_REPLY_TO, nullptr,
                                   delivery.replyTo.c_str());
    }
    const std::string subject = validUtf8(delivery.subject);
    g_mime_message_set_subject(message, subject.c_str(), "utf-8");
    // A plain header would lose the blanks at the ends, and a reader would
    // decode a typed "=?UTF-8?B?...?=" into something else; encoded words keep
    // the subject as typed.
    if (!subject.empty() && (subject.front() == ' ' || subject.back() == ' ' ||
                             subject.find("=?") != std::string::npos)) {
        GMimeHeader* header = g_mime_header_list_get_header(
            g_mime_object_get_header_list(GMIME_OBJECT(message)), "Subject");
        g_mime_header_set_raw_value(header, encodedWordsHeader(subject).c_str());
    }

    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch());
    GDateTime* when = g_date_time_new_from_unix_local(static_cast<gint64>(seconds.count()));
    g_mime_message_set_date(message, when);
    g_date_time_unref(when);

    g_mime_message_set_message_id(message, messageId.c_str());
}

// A text part of the subtype ("plain", "html") in UTF-8, with LF line ends.
GObjectPtr<GMimeTextPart> textPart(const char* subtype, const std::string& text) {
    // The text goes in as UTF-8 bytes; g_mime_text_part_set_text would pick
    // a narrower charset by itself.
    const std::string body = validUtf8(unixLineEnds(text));
    GObjectPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    g_mime_text_part_set_charset(part.get(), "utf-8");
    GMimePart* mimePart = GMIME_PART(part.get());
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(body.data(), body.size()));
    GObjectPtr<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(mimePart, wrapper.get());
    g_mime_part_set_content_encoding(
        mimePart, g_mime_part_get_best_content_encoding(mimePart, GMIME_ENCODING_CONSTRAINT_7BIT));
    return part;
}

// The body: the plain text alone, or, with an HTML alternative, a
// multipart/alternative of the plain text first and the HTML after it (a
// reader shows the last one it can).
void addBody(GMimeMultipart* multipart, const Delivery& delivery) {
    GObjectPtr<GMimeTextPart> plain = textPart("plain", delivery.body);
    if (delivery.html.empty()) {
        g_mime_multipart_add(multipart, GMIME_OBJECT(plain.get()));
        return;
    }
    GObjectPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
    GObjectPtr<GMimeTextPart> html = textPart("html", delivery.html);
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));
    g_mime_multipart_add(multipart, GMIME_OBJECT(alternative.get()));
}

// The attachment as a base64 part of its type under the name the recipient
// sees.
void addAttachment(GMimeMultipart* multipart, const std::pair<std::string, std::string>& type,
                   const std::string& name, const std::string& bytes) {
    GObjectPtr<GMimePart> pdf(g_mime_part_new_with_type(type.first.c_str(), type.second.c_str()));
    g_mime_part_set_filename(pdf.get(), validUtf8(withoutControlChars(name)).c_str());
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GObjectPtr<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(pdf.get(), wrapper.get());
    g_mime_part_set_content_encoding(pdf.get(), GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(multipart, GMIME_OBJECT(pdf.get()));
}

}  // namespace

Result<std::string> composeMessage(const Delivery& delivery, const std::string& from,
                                   std::chrono::system_clock::time_point date, BccHeader bcc) {
    if (auto ok = checkDeliveryAddresses(delivery); !ok) {
        return ok.error();
    }
    auto sender = senderAddress(from);
    if (!sender) {
        return sender.error();
    }
    const std::string messageId =
        delivery.messageId.empty() ? makeMessageId(sender.value()) : delivery.messageId;
    if (auto ok = checkMessageId(messageId); !ok) {
        return ok.error();
    }
    auto type = mimeTypeOf(delivery.attachment.mimeType);
    if (!type) {
        return type.error();
    }
    const std::filesystem::path& path = delivery.attachment.path;
    auto content = readWholeFile(path, "attachment");
    if (!content && content.error().code == Errc::NotFound) {
        return fail(MailErrc::Attachment,
                    "The attachment " + path.string() + " cannot be read: it does not exist.");
    }
    if (!content) {
        return fail(MailErrc::Attachment, content.error().message);
    }
    ensureGMime();

    GObjectPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    setHeaders(message.get(), delivery, from, messageId, date, bcc);
    GObjectPtr<GMimeMultipart> multipart(g_mime_multipart_new_with_subtype("mixed"));
    addBody(multipart.get(), delivery);
    addAttachment(multipart.get(), type.value(), delivery.attachment.name(), content.value());
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(multipart.get()));

    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_UNIX);
    GString bytes(g_mime_object_to_string(GMIME_OBJECT(message.get()), format));
    g_mime_format_options_free(format);
    return std::string(bytes.get());
}

}  // namespace tessaro::mail
