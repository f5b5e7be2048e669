#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/Prompt.h"
#include "common/Result.h"
#include "mail/Process.h"

namespace tessaro::mail {

// The five texts every send operation takes, in this order.
struct SendArgs {
    std::string emailaddress;
    std::string Name;
    std::string Subject;
    std::string body;
    std::string FileName;  // bare file name of the recipient's PDF in the working folder
};

// What a channel needs from its surroundings; all of it injected.
struct MailContext {
    std::filesystem::path workingFolder;  // settings file and attachments
    Prompt* prompt = nullptr;             // the channels' own boxes and the wait cursor
    // When set, every message is written as <stem>.eml into this folder
    // instead of being sent.
    std::optional<std::filesystem::path> outbox;
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
    // How the sendmail program of the "OL" and "OE" channels is run, and how
    // long it may take before it is stopped.
    ProcessRunner processRunner = runProcess;
    std::chrono::milliseconds sendmailLimit{60000};
};

// What the dispatch did with one recipient's message.
struct DispatchOutcome {
    bool channelCalled = false;  // the code named a channel (or the outbox took it)
    bool delivered = false;      // handed over to the mail system / written to the outbox
    std::string failure;         // empty on success; otherwise the cause shown to the user
    // The "Tessaro Mail Error:" box was shown (any channel, the outbox, or a
    // refused address): the rest of the value's step is skipped.
    bool mailErrorShown = false;
};

// Picks the channel by the mail client code ("OL", "OE", "SMTP"; exact and
// case-sensitive; anything else sends nothing and shows nothing) and sends.
// A failure that reaches the dispatch is shown in the "Tessaro Mail Error:"
// box naming the address and the cause; a channel's own failure box is shown
// by the channel. Either way the caller goes on with the next value. An
// address holding a control character, or a FileName that is not a bare file
// name, is refused in the dispatch's box before any channel runs. With an
// outbox the composed message is written there instead of being sent.
DispatchOutcome dispatchMail(const std::string& mailClientCode, const SendArgs& args,
                             const MailContext& context);

}  // namespace tessaro::mail
