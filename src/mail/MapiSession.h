#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "mail/Message.h"
#include "mail/Process.h"

namespace tessaro::mail {

// Simple MAPI result codes the session returns (SUCCESS_SUCCESS, MAPI_E_FAILURE,
// MAPI_E_LOGIN_FAILURE, MAPI_E_ATTACHMENT_NOT_FOUND, MAPI_E_UNKNOWN_RECIPIENT,
// MAPI_E_INVALID_SESSION), with the same values.
inline constexpr unsigned long kMapiSuccess = 0;
inline constexpr unsigned long kMapiFailure = 2;
inline constexpr unsigned long kMapiLoginFailure = 3;
inline constexpr unsigned long kMapiAttachmentNotFound = 11;
inline constexpr unsigned long kMapiUnknownRecipient = 14;
inline constexpr unsigned long kMapiInvalidSession = 19;

// A recipient entry; the resolver fills in the address and the name.
struct MapiRecipient {
    unsigned long recipClass = 0;
    std::string name;
    std::string address;
};

// An attachment entry: the file to send and the name the recipient sees.
struct MapiFile {
    unsigned long position = 0;
    std::filesystem::path pathName;
    std::string fileName;
};

// The message itself; the sender is the mail system's own.
struct MapiMessage {
    std::string subject;
    std::string noteText;
};

// The message fields a session composes from its records: the recipient's
// address and name, the subject, the note text and the attachment.
MessageFields messageFields(const MapiMessage& message, const MapiRecipient& recipient,
                            const MapiFile& file);

// Where the session hands its messages: the sendmail program and how it is run.
struct SendmailTransport {
    std::filesystem::path program;
    // Why the settings that name the program could not be read; when set,
    // logon fails with it instead of trying a default program.
    std::string settingsError;
    ProcessRunner runner = runProcess;
    std::chrono::milliseconds limit{60000};
};

// A Simple MAPI style session over the system's sendmail program. Each call
// returns a Simple MAPI result code; after a failure description() says why.
class MapiSession {
  public:
    MapiSession(SendmailTransport transport,
                std::chrono::system_clock::time_point date = std::chrono::system_clock::now());

    // kMapiSuccess when the program exists and is executable, else
    // kMapiLoginFailure.
    unsigned long logon();
    // Resolves a name that must be one plain address; fills the recipient
    // with it. kMapiUnknownRecipient otherwise.
    unsigned long resolveName(const std::string& name, MapiRecipient& recipient);
    // Composes the message and hands it to `PROGRAM -i -- ADDRESS`.
    // kMapiAttachmentNotFound when the attachment cannot be read;
    // kMapiFailure when the program fails, crashes or does not answer in time.
    unsigned long sendMail(const MapiMessage& message, const MapiRecipient& recipient,
                           const MapiFile& file);
    // Hands a message composed before (a reviewed outbox file) to
    // `PROGRAM -i -- ADDRESS` as it stands; kMapiFailure as sendMail.
    unsigned long sendComposed(const MapiRecipient& recipient, const std::string& composed);
    // kMapiInvalidSession when no session is open.
    unsigned long logoff();

    bool signedOn() const { return m_signedOn; }
    const std::string& description() const { return m_description; }

  private:
    unsigned long failure(unsigned long code, std::string description);

    SendmailTransport m_transport;
    std::chrono::system_clock::time_point m_date;
    bool m_signedOn = false;
    std::string m_description;
};

}  // namespace tessaro::mail
