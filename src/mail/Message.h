#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/Result.h"
#include "mail/Delivery.h"

namespace tessaro::mail {

// Composes one recipient's message as MIME text with LF line ends: To (the
// delivery's address, already checked with checkRecipientAddress, and its
// name, left out when empty or equal to the address), From (the text as
// given, "a@b" or "Name <a@b>"; none when empty), Subject (RFC 2047 encoded
// when needed), Date, Message-ID (the delivery's, or one made with
// makeMessageId for the sender when it is empty), a text/plain UTF-8 body
// with any line ends, and the attachment as a base64 part of its MIME type
// (application/pdf when empty) under its name() (RFC 2231 encoded when
// needed). Control characters never reach a header line: the subject is
// encoded, a control character in the attachment name becomes '_', and an
// address, sender, Message-ID or MIME type holding one is refused. Fails when
// the attachment cannot be read, the sender is not one address, the
// Message-ID is not one (visible ASCII with an '@' inside, no angle brackets)
// or the MIME type is not type/subtype.
Result<std::string> composeMessage(const Delivery& delivery, const std::string& from,
                                   std::chrono::system_clock::time_point date);

// The Message-ID header of a composed message, without its angle brackets;
// empty when its header block has none. Reads the header lines only.
std::string messageIdOf(std::string_view composed);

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
