#pragma once

#include <optional>
#include <string>

#include "common/Result.h"
#include "mail/Dispatch.h"
#include "mail/MapiSession.h"
#include "mail/Message.h"

namespace tessaro::mail {

// What a channel did with one message.
struct ChannelResult {
    bool delivered = false;
    std::string failure;  // the cause when not delivered (shown by the channel or passed on)
    // A failure the channel does not handle itself; the dispatch shows it in
    // its "Tessaro Mail Error:" box.
    std::optional<std::string> passedOn;
};

// The "OL" channel: logon, resolve, send, logoff over the sendmail session,
// with its own "Tessaro cannot send email!" box on failure.
ChannelResult SendMail(const SendArgs& args, const MailContext& context);
// The "OE" channel: sign-on, compose, resolve, send, sign-off; after a failed
// sign-on the failing sign-off passes on to the dispatch.
ChannelResult SendOEMail(const SendArgs& args, const MailContext& context);
// The "SMTP" channel: the [SMTP] settings read afresh, the message sent over
// libcurl. Every failure passes on to the dispatch.
Result<void> SendSMTPMail(const SendArgs& args, const MailContext& context);

// The records the "OL" channel fills for one message.
struct MapiRecords {
    MapiMessage message;
    MapiRecipient recipient;
    MapiFile file;
};
MapiRecords simpleMapiRecords(const SendArgs& args, const std::filesystem::path& workingFolder);
// The "OE" channel's values in the same records (untrimmed body, display
// name and address both the trimmed address).
MapiRecords mapiControlRecords(const SendArgs& args, const std::filesystem::path& workingFolder);
// The "SMTP" channel's message fields, with the sender given.
MessageFields smtpFields(const SendArgs& args, const std::filesystem::path& workingFolder,
                         const std::string& from);

// The box texts: the channel's own failure box and the dispatch's.
std::string cannotSendText(const std::string& emailaddress, const std::string& errorText);
std::string mailErrorText(const std::string& emailaddress, const std::string& description);

// Writes the composed message as <stem of FileName>.eml into the folder,
// atomically; returns the file written.
Result<std::filesystem::path> writeOutbox(const std::filesystem::path& folder,
                                          const std::string& fileName, const std::string& message);

}  // namespace tessaro::mail
