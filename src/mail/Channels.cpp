#include "mail/Channels.h"

#include "common/AppInfo.h"
#include "common/FileIo.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "mail/Smtp.h"
#include "settings/Settings.h"

namespace tessaro::mail {

namespace {

void setBusy(const MailContext& context, bool busy) {
    if (context.prompt != nullptr) {
        context.prompt->setBusy(busy);
    }
}

void showBox(const MailContext& context, const std::string& text) {
    if (context.prompt != nullptr) {
        context.prompt->message(text, appTitle());
    }
}

// The recipient's PDF in the working folder, its name matched as Windows
// would (the run may have replaced a file whose name differs in letter case).
std::filesystem::path attachmentPath(const std::filesystem::path& workingFolder,
                                     const std::string& fileName) {
    return findEntry(workingFolder, fileName);
}

MapiSession openSession(const MailContext& context) {
    SendmailTransport transport;
    transport.program = settings::read(context.workingFolder, settings::kSendmail);
    transport.runner = context.processRunner;
    transport.limit = context.sendmailLimit;
    return MapiSession(std::move(transport), context.clock());
}

}  // namespace

std::string cannotSendText(const std::string& emailaddress, const std::string& errorText) {
    return "Tessaro cannot send email!\rPlease check the email address being processed\r"
           "Email address may be Invalid\rEmail Address being processed is : " +
           emailaddress + "\rError Description is : " + errorText;
}

std::string mailErrorText(const std::string& emailaddress, const std::string& description) {
    return "Tessaro Mail Error:\rPlease check if your Mail Client is running\r\r"
           "Tessaro will be unable to send an email for this email: " +
           emailaddress + "\r" + description;
}

MapiRecords simpleMapiRecords(const SendArgs& args, const std::filesystem::path& workingFolder) {
    MapiRecords records;
    records.recipient.name = trimSpaces(args.Name);
    records.recipient.address = trimSpaces(args.emailaddress);
    records.message.subject = trimSpaces(args.Subject);
    records.message.noteText = trimSpaces(args.body) + " \r\n\r\n        ";
    records.file.position = static_cast<unsigned long>(records.message.noteText.size() - 1);
    records.file.pathName = attachmentPath(workingFolder, args.FileName);
    records.file.fileName = trimSpaces(args.FileName);
    return records;
}

MapiRecords mapiControlRecords(const SendArgs& args, const std::filesystem::path& workingFolder) {
    MapiRecords records;
    records.recipient.name = trimSpaces(args.emailaddress);
    records.recipient.address = records.recipient.name;
    records.message.subject = trimSpaces(args.Subject);
    records.message.noteText = args.body;
    records.file.pathName = attachmentPath(workingFolder, args.FileName);
    records.file.fileName = args.FileName;
    return records;
}

MessageFields smtpFields(const SendArgs& args, const std::filesystem::path& workingFolder,
                         const std::string& from) {
    MessageFields fields;
    // Blanks around an address mean nothing in a header or the envelope.
    fields.toAddress = trimSpaces(args.emailaddress);
    fields.from = from;
    fields.subject = args.Subject;
    fields.body = args.body;
    fields.attachmentPath = attachmentPath(workingFolder, args.FileName);
    fields.attachmentName = args.FileName;
    return fields;
}

ChannelResult SendMail(const SendArgs& args, const MailContext& context) {
    std::string errorText;
    setBusy(context, true);
    MapiRecords records = simpleMapiRecords(args, context.workingFolder);
    MapiSession session = openSession(context);
    bool loggedOn = false;
    unsigned long result = session.logon();
    if (result != kMapiSuccess) {
        errorText = "Error logging into messaging software. (" + std::to_string(result) + ")";
    } else {
        loggedOn = true;
        MapiRecipient resolved = records.recipient;
        result = session.resolveName(records.recipient.name, resolved);
        if (result != kMapiSuccess) {
            errorText = "MAPIResolveName failed. Result = " + std::to_string(result);
        } else {
            result = session.sendMail(records.message, resolved, records.file);
            if (result != kMapiSuccess) {
                errorText = "Error sending message. (" + std::to_string(result) + ")";
            }
        }
    }
    if (result == kMapiSuccess) {
        session.logoff();
        setBusy(context, false);
        return {true, {}, std::nullopt};
    }
    // The result code alone does not say which program or address failed.
    if (!session.description().empty()) {
        errorText += "\r" + session.description();
    }
    setBusy(context, false);
    showBox(context, cannotSendText(args.emailaddress, errorText));
    if (loggedOn) {
        session.logoff();
    }
    setBusy(context, false);
    return {false, errorText, std::nullopt};
}

ChannelResult SendOEMail(const SendArgs& args, const MailContext& context) {
    MapiSession session = openSession(context);
    unsigned long result = session.logon();
    if (result == kMapiSuccess) {
        MapiRecords records = mapiControlRecords(args, context.workingFolder);
        MapiRecipient resolved = records.recipient;
        result = session.resolveName(records.recipient.name, resolved);
        if (result == kMapiSuccess) {
            result = session.sendMail(records.message, resolved, records.file);
        }
    }
    if (result == kMapiSuccess) {
        session.logoff();
        setBusy(context, false);
        return {true, {}, std::nullopt};
    }
    ChannelResult channel{false, session.description(), std::nullopt};
    setBusy(context, false);
    showBox(context, cannotSendText(args.emailaddress, channel.failure));
    if (session.logoff() != kMapiSuccess) {
        channel.passedOn = session.description();
    }
    setBusy(context, false);
    return channel;
}

Result<void> SendSMTPMail(const SendArgs& args, const MailContext& context) {
    auto smtp = settings::readSmtpSettings(context.workingFolder);
    if (!smtp) {
        return smtp.error();
    }
    if (trimSpaces(smtp->mailServer).empty()) {
        return fail("No SMTP server is set: [SMTP] MailServer in " +
                    settings::settingsPath(context.workingFolder).string() + " is empty.");
    }
    auto server = parseMailServer(smtp->mailServer);
    if (!server) {
        return server.error();
    }
    // A message must carry a From header; a server may refuse one without it
    // or pass it on as spam, so nothing is sent without a sender.
    if (trimSpaces(smtp->from).empty()) {
        return fail("No sender address is set: [SMTP] from in " +
                    settings::settingsPath(context.workingFolder).string() + " is empty.");
    }
    auto envelopeFrom = senderAddress(smtp->from);
    if (!envelopeFrom) {
        return fail(envelopeFrom.error().message + " Check [SMTP] from in " +
                    settings::settingsPath(context.workingFolder).string() + ".");
    }
    MessageFields fields = smtpFields(args, context.workingFolder, smtp->from);
    auto composed = composeMessage(fields, context.clock());
    if (!composed) {
        return composed.error();
    }
    SmtpRequest request;
    request.server = server.value();
    request.user = smtp->user;
    request.password = smtp->password;
    request.caFile = smtp->caFile;
    request.requireTls = tlsRequiredForLogin(server->host, smtp->password, smtp->security);
    request.envelopeFrom = envelopeFrom.value();
    request.recipient = fields.toAddress;
    request.message = std::move(composed.value());
    return sendSmtp(request);
}

Result<std::filesystem::path> writeOutbox(const std::filesystem::path& folder,
                                          const std::string& fileName, const std::string& message) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail("The outbox folder " + folder.string() +
                    " cannot be created: " + error.message());
    }
    const std::filesystem::path target =
        folder / (std::filesystem::path(fileName).stem().string() + ".eml");
    Result<WriteOutcome> written =
        writeFileAtomically(target, message, std::nullopt, ExistingFile::Replace, "outbox file");
    if (!written) {
        return written.error();
    }
    return target;
}

}  // namespace tessaro::mail
