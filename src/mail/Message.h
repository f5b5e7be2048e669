#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace tessaro::mail {

// The fields of one outgoing message: one recipient, one subject, one
// plain-text body and one PDF attachment.
struct MessageFields {
    std::string toAddress;  // one address, already checked with checkRecipientAddress
    std::string toName;     // display name; left out when empty or equal to the address
    std::string from;       // the From header as given ("a@b" or "Name <a@b>"); none when empty
    std::string subject;
    std::string body;  // any line ends; written as text/plain in UTF-8
    std::filesystem::path attachmentPath;
    std::string attachmentName;  // the name the recipient sees
};

// Composes the message as MIME text with LF line ends: To, From, Subject
// (RFC 2047 encoded when needed), Date, Message-ID, a text/plain UTF-8 body and
// the PDF as a base64 application/pdf attachment (its name RFC 2231 encoded
// when needed). Control characters never reach a header line: the subject is
// encoded, a control character in the attachment name becomes '_', and an
// address or sender holding one is refused. Fails when the attachment cannot
// be read or the sender is not one address.
Result<std::string> composeMessage(const MessageFields& fields,
                                   std::chrono::system_clock::time_point date);

// Why the text is not one plain e-mail address (local@domain without white
// space, control characters, list separators, brackets or quotes); ok when it is.
Result<void> checkRecipientAddress(std::string_view address);

// The bare address of a sender text ("a@b" or "Name <a@b>"); the empty text
// for an empty sender. Fails when the text is not exactly one address or holds
// a control character.
Result<std::string> senderAddress(std::string_view from);

// What a composed message (a reviewed outbox file) says of itself.
struct ReviewedMessage {
    std::string recipient;  // the one address of its To header
    std::string messageId;  // without angle brackets; empty when it has none
};

// Reads a composed message. Fails with MailErrc::Compose when the bytes do
// not parse as a message, and with MailErrc::Address unless its To header
// holds exactly one address that checkRecipientAddress accepts.
Result<ReviewedMessage> readComposed(std::string_view bytes);

// Makes GMime ready; safe to call from any thread, any number of times.
void ensureGMime();

}  // namespace tessaro::mail
