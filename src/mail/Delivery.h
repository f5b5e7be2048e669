#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::mail {

// The file a message carries.
struct Attachment {
    std::filesystem::path path;  // the file as it is sent
    std::string shownName;       // the name the recipient sees
    std::string mimeType = "application/pdf";
    std::string sha256;  // of the file's bytes, lower-case hex; empty when not known

    // The name the recipient sees: shownName, or the file's own name.
    std::string name() const { return shownName.empty() ? path.filename().string() : shownName; }
};

// One recipient's message, built once by the run and passed whole to the
// channel, the composer and the ledger.
struct Delivery {
    std::string value;            // the routing value it was made for
    std::vector<std::string> to;  // one or more addresses; the run gives the routing value
    std::vector<std::string> cc;  // copies, named in a Cc header
    // Blind copies: in the envelope only, never in a header of a message
    // that is sent (a message written for review keeps them in a Bcc header).
    std::vector<std::string> bcc;
    std::string replyTo;  // one address, or empty for none
    // The display name of the one To address; the address when empty. Not
    // written when the message has several To addresses.
    std::string name;
    std::string subject;
    std::string body;
    // An HTML alternative of the body; when empty the message is plain text.
    std::string html;
    Attachment attachment;
    // The Message-ID, without angle brackets, made before the send so that
    // the ledger holds it while the message is on its way; a message sent
    // again after a send in doubt carries the same one. Made by the composer
    // when empty.
    std::string messageId;

    // Every address the message goes to: To, then Cc, then Bcc, as given.
    std::vector<std::string> recipients() const;
    // The addresses as the ledger records them: "a@x, b@y; cc: c@z; bcc: d@w",
    // each address trimmed, the cc and bcc parts only when there are any.
    std::string addressesText() const;
};

// The addresses with each one kept once, in their first order. Two addresses
// are the same when they differ at most in the letter case of their domain.
std::vector<std::string> uniqueAddresses(const std::vector<std::string>& addresses);

// A new Message-ID, without angle brackets, for a message from this sender
// ("<random>@<its domain>", the domain IDNA-encoded; "tessaro.localhost" when
// the sender is empty or not one address). The sender may be a bare address
// or a From text ("Name <a@b>").
std::string makeMessageId(const std::string& senderAddress);

}  // namespace tessaro::mail
