#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "mail/Delivery.h"

namespace tessaro::mail {

// Whether a composed message names its blind copies: never in one that is
// sent; in one written for review, so that the later send knows them (as a
// mail program keeps Bcc in a draft).
enum class BccHeader { Omit, Keep };

// Composes one recipient's message as MIME text with LF line ends: To (the
// delivery's addresses; for a single one its name too, left out when empty
// or equal to the address), Cc and Reply-To when given, a Bcc header only
// with BccHeader::Keep, From (the text as given, "a@b" or "Name <a@b>"; none
// when empty), Subject (RFC 2047 encoded when needed), Date, Message-ID (the
// delivery's, or one made with makeMessageId for the sender when it is
// empty), a text/plain UTF-8 body with any line ends (with an HTML
// alternative: multipart/alternative of that text and the text/html UTF-8
// part), and the attachment as a base64 part of its MIME type
// (application/pdf when empty) under its name() (RFC 2231 encoded when
// needed). Control characters never reach a header line: the subject is
// encoded, a control character in the attachment name becomes '_', and an
// address, sender, Message-ID or MIME type holding one is refused. Fails
// when an address is refused by checkDeliveryAddresses, the attachment
// cannot be read, the sender is not one address, the Message-ID is not one
// (visible ASCII with an '@' inside, no angle brackets) or the MIME type is
// not type/subtype.
Result<std::string> composeMessage(const Delivery& delivery, const std::string& from,
                                   std::chrono::system_clock::time_point date,
                                   BccHeader bcc = BccHeader::Omit);

// How far checkDeliveryAddresses looks: every rule of checkRecipientAddress,
// or only control characters (bytes below 32 and DEL), which no channel may
// pass on whatever its own checks.
enum class AddressCheck { Whole, ControlCharacters };

// Checks every address of the delivery (To, of which there must be one at
// least, Cc, Bcc and Reply-To) as checkRecipientAddress does: as it stands,
// or, for control characters only, with the blanks around it dropped. Fails
// with MailErrc::Address for the first one refused, its header and the
// address named.
Result<void> checkDeliveryAddresses(const Delivery& delivery,
                                    AddressCheck check = AddressCheck::Whole);

// The Message-ID header of a composed message, without its angle brackets;
// empty when its header block has none. Reads the header lines only.
std::string messageIdOf(std::string_view composed);

// Why the text is not one plain e-mail address (local@domain without white
// space, control characters, list separators, brackets or quotes); ok when it
// is. The message quotes the address with its control characters escaped.
Result<void> checkRecipientAddress(std::string_view address);

// The bare address of a sender text ("a@b" or "Name <a@b>"); the empty text
// for an empty sender. Fails when the text is not exactly one address or holds
// a control character.
Result<std::string> senderAddress(std::string_view from);

// The composed message without its Bcc header lines (with their
// continuations); every other byte as it stands. Fails with MailErrc::Compose
// should the result still read as having blind copies.
Result<std::string> withoutBccHeader(std::string_view composed);

// What a composed message (a reviewed outbox file) says of itself.
struct ReviewedMessage {
    std::string recipient;  // the first address of its To header, the one shown for it
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    // Every address it goes to: To, Cc and Bcc, each address once.
    std::vector<std::string> recipients;
    std::string messageId;  // without angle brackets; empty when it has none
};

// Reads a composed message. Fails with MailErrc::Compose when the bytes do
// not parse as a message, and with MailErrc::Address unless its To header
// holds one address or more and every entry of its To, Cc and Bcc headers
// is one address that checkRecipientAddress accepts: a group is refused, and
// so is an entry GMime cannot read as an address (it would leave it out, and
// that recipient would be dropped without a word).
Result<ReviewedMessage> readComposed(std::string_view bytes);

// Makes GMime ready; safe to call from any thread, any number of times.
void ensureGMime();

}  // namespace tessaro::mail
