#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "mail/Channel.h"

namespace tessaro::mail {

// What a check of the mail channel found.
struct ChannelCheck {
    // None: every step worked. Otherwise a MailErrc (Settings, NoServer,
    // NoSender, UnknownClient, Connect, Tls, Login, Program, Permanent,
    // Temporary) and a message that names the server or the program, the step
    // that failed and the server's or the program's own words.
    std::optional<Error> failure;
    // The step that failed ("settings", "connection", "greeting", "EHLO",
    // "HELO", "STARTTLS", "TLS", "login", "NOOP", "QUIT", "program", "-bv");
    // empty when none did.
    std::string step;
    // One sentence of what works ("Connected to mail.example.com:587, logged
    // in as office and signed off."), or the failure's message.
    std::string summary;
    // The server's own lines in the order they came (greeting, EHLO, the
    // login's reply, ...), or what the sendmail program printed; never what
    // was sent, so never the password.
    std::vector<std::string> replies;

    bool ok() const { return !failure; }
};

// Tries the channel the settings name without sending a message.
// SMTP: connects with the same server parsing, TLS rules and CA file as the
// channel, logs in when a user is set, sends NOOP and quits; a server that
// offers no login while a user is set fails at "login". "OL" and "OE": runs
// `PROGRAM -bv SENDER` (the [SMTP] from address, else the user's login name);
// a program that does not know -bv (exit status 64) still counts as working,
// and the summary says it cannot check addresses. The sendmail program runs
// through environment.processRunner within environment.sendmailLimit.
ChannelCheck checkMailChannel(const MailConfig& config, const ChannelEnvironment& environment = {});

}  // namespace tessaro::mail
