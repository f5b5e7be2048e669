#pragma once

#include <system_error>

namespace tessaro::mail {

// Why a message was not handed over. The first group concerns one message:
// the run goes on with the next. The second concerns the channel itself: the
// same failure would meet every later message, so the run stops mailing.
enum class MailErrc {
    // One message.
    Permanent = 1,         // refused for good (a 5xx reply, a program's refusal); not retried
    Temporary,             // refused for now (a 4xx reply, a dropped or timed-out connection)
    MayHaveBeenDelivered,  // the connection failed after the message data was sent
    Address,               // the address was refused before anything was sent
    Attachment,            // the attachment cannot be read
    Compose,               // the message could not be composed
    Write,                 // the outbox file could not be written
    // The whole channel.
    Connect,          // no connection to the server, after its retries
    Login,            // the server refused the user name or password
    Tls,              // TLS could not be set up or the certificate was refused
    NoSender,         // no usable sender address is set
    NoServer,         // no usable server is set
    Settings,         // the settings cannot be read (a password that cannot be unprotected)
    UnknownClient,    // the mail client code names no channel
    Program,          // the sendmail program is missing or cannot be run
    SessionRefused,   // the server refused the session at its greeting or EHLO
    RepeatedRefusal,  // the same refusal met several recipients in a row
    // Neither: the run was stopped while the message waited to be sent
    // again; nothing of it was taken.
    Stopped,
};

const std::error_category& mailCategory();
std::error_code make_error_code(MailErrc code);

// True for the failures that concern the channel rather than one message
// (Stopped is neither: the run's own stop).
bool isRunLevel(std::error_code code);

}  // namespace tessaro::mail

template <>
struct std::is_error_code_enum<tessaro::mail::MailErrc> : std::true_type {};
