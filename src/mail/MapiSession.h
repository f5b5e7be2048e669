#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "mail/Delivery.h"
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

// Where the session hands its messages: the sendmail program and how it is run.
struct SendmailTransport {
    std::filesystem::path program;
    // Why the settings that name the program could not be read; when set,
    // logon fails with it instead of trying a default program.
    std::string settingsError;
    ProcessRunner runner = runProcess;
    std::chrono::milliseconds limit{60000};
    // [SMTP] from as written ("Office <office@example.org>"): the message's
    // From header, and its address the envelope sender given with -f. Empty:
    // neither, and the program's own sender stands.
    std::string from;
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
    // Resolves a name that must be one plain address; sets `address` to it.
    // kMapiUnknownRecipient otherwise.
    unsigned long resolveName(const std::string& name, std::string& address);
    // Composes the delivery, with the transport's From header (none without
    // one: the sender is then the mail system's own) and without a Bcc
    // header, and hands it to `PROGRAM -i [-f SENDER] -- ADDRESS...` for
    // every resolved address of its To, Cc and
    // Bcc. kMapiUnknownRecipient when an address is not one;
    // kMapiAttachmentNotFound when the attachment cannot be read; kMapiFailure
    // when it cannot be composed or the program fails, crashes or does not
    // answer in time.
    unsigned long sendMail(const Delivery& delivery);
    // Hands a message composed before (a reviewed outbox file) to
    // `PROGRAM -i -- ADDRESS...` as it stands, each address once as an
    // argument of its own; kMapiUnknownRecipient and kMapiFailure as sendMail.
    unsigned long sendComposed(const std::vector<std::string>& addresses,
                               const std::string& composed);
    // kMapiInvalidSession when no session is open.
    unsigned long logoff();

    bool signedOn() const { return m_signedOn; }
    const std::string& description() const { return m_description; }
    // Whether the last failure was the program's refusal of a recipient (an
    // address the server would not take), which concerns that recipient
    // alone and not the program or the server.
    bool recipientRefused() const { return m_recipientRefused; }

  private:
    unsigned long failure(unsigned long code, std::string description);

    SendmailTransport m_transport;
    std::chrono::system_clock::time_point m_date;
    bool m_signedOn = false;
    std::string m_description;
    bool m_recipientRefused = false;
};

}  // namespace tessaro::mail
