/*
 * Takes one recipient's message from a mail client code to a sent mail or an outbox file and
 * reports the outcome. The code is turned into a channel, the address and the file name are
 * checked, and then the message is either composed and written to the outbox or handed to the
 * channel's send function. Failures found here, and those a channel passes on, go through one
 * lambda that fills the outcome and shows the box.
 */
#include "mail/Dispatch.h"

#include "common/AppInfo.h"
#include "common/Text.h"
#include "mail/Channels.h"
#include "settings/Settings.h"

namespace tessaro::mail {

namespace {

enum class Channel { None, SimpleMapi, MapiControls, Smtp };

Channel channelFor(const std::string& code) {
    if (code == "OL") {
        return Channel::SimpleMapi;
    }
    if (code == "OE") {
        return Channel::MapiControls;
    }
    if (code == "SMTP") {
        return Channel::Smtp;
    }
    return Channel::None;
}

// The attachment is looked up inside the working folder; a name that could
// lead out of it is refused.
Result<void> checkBareFileName(const std::string& fileName) {
    // A std::string can hold a zero byte, but a C path ends at it, so a name with one inside could
    // open a different file than the one it spells.
    if (fileName.empty() || fileName == "." || fileName == ".." ||
        fileName.find('/') != std::string::npos || fileName.find('\0') != std::string::npos) {
        return fail("The attachment name \"" + fileName +
                    "\" is not a file name inside the working folder.");
    }
    return {};
}

// The message the channel would send, composed with that channel's values.
Result<std::string> composeFor(Channel channel, const SendArgs& args, const MailContext& context) {
    if (channel == Channel::Smtp) {
        std::string from = settings::read(context.workingFolder, settings::kFrom);
        return composeMessage(smtpFields(args, context.workingFolder, from), context.clock());
    }
    MapiRecords records = channel == Channel::SimpleMapi
                              ? simpleMapiRecords(args, context.workingFolder)
                              : mapiControlRecords(args, context.workingFolder);
    // No session resolves the name on this path, so the name itself becomes the address, which is
    // also what MapiSession::resolveName gives for a name it accepts.
    MapiRecipient resolved = records.recipient;
    resolved.address = records.recipient.name;
    return composeMessage(messageFields(records.message, resolved, records.file), context.clock());
}

}  // namespace

DispatchOutcome dispatchMail(const std::string& mailClientCode, const SendArgs& args,
                             const MailContext& context) {
    DispatchOutcome outcome;
    const Channel channel = channelFor(mailClientCode);
    if (channel == Channel::None) {
        return outcome;
    }
    // Set before the checks below, so a refused address or file name still reports that the code
    // named a channel.
    outcome.channelCalled = true;
    // Works on the outer outcome by reference and also returns a copy, so a caller can return the
    // result or, like the last branch, ignore it and go on. Without a prompt the outcome is filled
    // in just the same.
    auto failWith = [&](const std::string& description) {
        outcome.delivered = false;
        outcome.failure = description;
        outcome.mailErrorShown = true;
        if (context.prompt != nullptr) {
            context.prompt->message(mailErrorText(args.emailaddress, description), appTitle());
        }
        return outcome;
    };

    if (hasControlChar(args.emailaddress)) {
        return failWith(checkRecipientAddress(trimSpaces(args.emailaddress)).error().message +
                        " Nothing was sent.");
    }
    if (auto ok = checkBareFileName(args.FileName); !ok) {
        return failWith(ok.error().message + " Nothing was sent.");
    }

    if (context.outbox) {
        auto composed = composeFor(channel, args, context);
        if (!composed) {
            return failWith(composed.error().message);
        }
        auto written = writeOutbox(*context.outbox, args.FileName, composed.value());
        if (!written) {
            return failWith(written.error().message);
        }
        outcome.delivered = true;
        return outcome;
    }

    if (channel == Channel::Smtp) {
        auto sent = SendSMTPMail(args, context);
        if (!sent) {
            return failWith(sent.error().message);
        }
        outcome.delivered = true;
        return outcome;
    }
    ChannelResult result =
        channel == Channel::SimpleMapi ? SendMail(args, context) : SendOEMail(args, context);
    outcome.delivered = result.delivered;
    outcome.failure = result.failure;
    // failWith stores the passed-on text alone, so the joined text has to be set after it: with
    // failure "A" and passed-on "B" the box shows B and the outcome keeps "A\rB".
    if (result.passedOn) {
        failWith(*result.passedOn);
        outcome.failure = result.failure + "\r" + *result.passedOn;
    }
    return outcome;
}

}  // namespace tessaro::mail
