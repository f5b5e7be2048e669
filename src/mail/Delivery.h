#pragma once

#include <filesystem>
#include <string>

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
    std::string value;  // the routing value it was made for
    std::string to;     // the recipient's address as the value gives it
    std::string name;   // the recipient's display name; the address when empty
    std::string subject;
    std::string body;
    Attachment attachment;
    // The Message-ID, without angle brackets, made before the send so that
    // the ledger holds it while the message is on its way; a message sent
    // again after a send in doubt carries the same one. Made by the composer
    // when empty.
    std::string messageId;
};

// A new Message-ID, without angle brackets, for a message from this sender
// ("<random>@<its domain>", the domain IDNA-encoded; "tessaro.localhost" when
// the sender is empty or not one address). The sender may be a bare address
// or a From text ("Name <a@b>").
std::string makeMessageId(const std::string& senderAddress);

}  // namespace tessaro::mail
