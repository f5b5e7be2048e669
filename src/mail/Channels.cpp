#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "common/FileIo.h"
#include "common/Text.h"
#include "mail/Channel.h"
#include "mail/MapiSession.h"
#include "mail/Message.h"
#include "mail/OAuth.h"
#include "mail/Smtp.h"
#include "mail/SmtpPacer.h"

namespace tessaro::mail {
namespace {

SendResult failed(Error error, FailureBox box = FailureBox::MailError) {
    SendResult result;
    result.failure = std::move(error);
    result.box = box;
    return result;
}

// An address holding a control character never reaches a channel: no
// channel's own checks could be trusted to show it safely.
std::optional<SendResult> refuseControlChars(const Delivery& delivery) {
    if (auto ok = checkDeliveryAddresses(delivery, AddressCheck::ControlCharacters); !ok) {
        return failed(fail(MailErrc::Address, ok.error().message + " Nothing was sent."));
    }
    return std::nullopt;
}

std::optional<SendResult> refuseControlChars(const std::vector<std::string>& recipients) {
    for (const std::string& recipient : recipients) {
        if (hasControlChar(recipient)) {
            return failed(fail(MailErrc::Address,
                               checkRecipientAddress(trimSpaces(recipient)).error().message +
                                   " Nothing was sent."));
        }
    }
    return std::nullopt;
}

std::vector<std::string> trimmed(const std::vector<std::string>& addresses) {
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const std::string& address : addresses) {
        out.push_back(trimSpaces(address));
    }
    return out;
}

// Why the recipients of a reviewed message are not one address or more, each
// a plain one; ok when they are.
Result<void> checkRecipients(const std::vector<std::string>& addresses) {
    if (addresses.empty()) {
        return fail(MailErrc::Address, "The message has no recipient.");
    }
    for (const std::string& address : addresses) {
        if (auto ok = checkRecipientAddress(address); !ok) {
            return fail(MailErrc::Address, ok.error().message);
        }
    }
    return {};
}

// A reviewed message goes without its Bcc header, so that no recipient
// learns of the blind copies.
Result<std::string> withoutBlindCopies(const std::string& composed) {
    Result<std::string> stripped = withoutBccHeader(composed);
    if (!stripped) {
        return fail(MailErrc::Compose, stripped.error().message + " Nothing was sent.");
    }
    return stripped;
}

// The reply code and the enhanced code of an SMTP reply ("451 4.3.0"), or
// the code alone; empty for a line that is no reply.
std::string replyCodes(const std::string& reply) {
    if (reply.size() < 3 || !std::isdigit(static_cast<unsigned char>(reply[0])) ||
        !std::isdigit(static_cast<unsigned char>(reply[1])) ||
        !std::isdigit(static_cast<unsigned char>(reply[2]))) {
        return {};
    }
    std::string codes = reply.substr(0, 3);
    const size_t start = reply.find_first_not_of(" -", 3);
    if (start != std::string::npos && start < reply.size() &&
        std::isdigit(static_cast<unsigned char>(reply[start]))) {
        const size_t end = reply.find(' ', start);
        const std::string enhanced = reply.substr(start, end - start);
        if (std::count(enhanced.begin(), enhanced.end(), '.') == 2) {
            codes += " " + enhanced;
        }
    }
    return codes;
}

// A sendmail program's failure without the addresses it was given, so that
// the same failure for other recipients reads the same.
std::string withoutAddresses(std::string text, const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        if (address.empty()) {
            continue;
        }
        for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at)) {
            text.replace(at, address.size(), "<>");
        }
    }
    return text;
}

// Whether the channel's failure came from the program or the server (the
// message) or from the mail session itself.
MailErrc mapiCode(unsigned long result) {
    switch (result) {
        case kMapiLoginFailure:
            return MailErrc::Program;
        case kMapiUnknownRecipient:
            return MailErrc::Address;
        case kMapiAttachmentNotFound:
            return MailErrc::Attachment;
        default:
            return MailErrc::Permanent;
    }
}

class SendmailChannel : public Channel {
  public:
    SendmailChannel(const MailConfig& config, const ChannelEnvironment& environment)
        : m_program(config.sendmail),
          m_settingsError(config.settingsError),
          m_from(trimSpaces(config.sender)),
          m_environment(environment) {}

    // What the channel's session hands to the sendmail program, with the
    // From header of [SMTP] from when set: the recipients taken as they
    // would be resolved.
    Result<std::string> compose(const Delivery& delivery, BccHeader bcc) override {
        auto composed = composeMessage(prepared(delivery), m_from, m_environment.clock(), bcc);
        if (!composed) {
            return fail(MailErrc::Compose, composed.error().message);
        }
        return composed;
    }

    SendResult send(const Delivery& delivery) override {
        if (auto refused = refuseControlChars(delivery)) {
            return *refused;
        }
        const Delivery message = prepared(delivery);
        SendResult result =
            transact(message.recipients(), checkDeliveryAddresses(message),
                     [&message](MapiSession& session, const std::vector<std::string>& addresses) {
                         return session.sendMail(resolvedAs(message, addresses));
                     });
        // Also after a failure: the program may have taken the message before it failed.
        result.messageId = message.messageId;
        return result;
    }

    SendResult deliver(const std::vector<std::string>& recipients,
                       const std::string& composed) override {
        if (auto refused = refuseControlChars(recipients)) {
            return *refused;
        }
        Result<std::string> message = withoutBlindCopies(composed);
        if (!message) {
            return failed(message.error());
        }
        const std::vector<std::string> names = trimmed(recipients);
        SendResult result =
            transact(names, checkRecipients(names),
                     [&message](MapiSession& session, const std::vector<std::string>& addresses) {
                         return session.sendComposed(addresses, message.value());
                     });
        result.messageId = messageIdOf(composed);
        return result;
    }

  protected:
    using HandOver =
        std::function<unsigned long(MapiSession&, const std::vector<std::string>& addresses)>;

    // The delivery as this channel's session takes it (trimmed texts, a
    // single recipient resolved as both address and name).
    virtual Delivery shaped(const Delivery& delivery) const = 0;
    // The channel's sequence around the hand-over (logon, resolve each
    // name, the hand-over to the resolved addresses, logoff), each failure
    // with the channel's own texts. A failed address check fails the
    // resolving as an unknown recipient, with the check's words, so that a
    // send says what check() says of the same message.
    virtual SendResult transact(const std::vector<std::string>& names,
                                const Result<void>& addressCheck, const HandOver& handOver) = 0;

    // The message with its To, Cc and Bcc, in that order, replaced by the
    // addresses their names resolved to.
    static Delivery resolvedAs(const Delivery& message, const std::vector<std::string>& addresses) {
        Delivery resolved = message;
        auto next = addresses.begin();
        for (std::vector<std::string>* list : {&resolved.to, &resolved.cc, &resolved.bcc}) {
            for (std::string& address : *list) {
                if (next != addresses.end()) {
                    address = *next++;
                }
            }
        }
        resolved.name = resolved.to.size() == 1 ? resolved.to.front() : std::string();
        return resolved;
    }

    // Resolves every name in order; the first failure ends it, and sets
    // `why` when the session's own description does not say it.
    static unsigned long resolveAll(MapiSession& session, const std::vector<std::string>& names,
                                    const Result<void>& addressCheck,
                                    std::vector<std::string>& addresses, std::string& why) {
        if (!addressCheck) {
            why = addressCheck.error().message;
            return kMapiUnknownRecipient;
        }
        for (const std::string& name : names) {
            std::string address;
            if (unsigned long result = session.resolveName(name, address); result != kMapiSuccess) {
                return result;
            }
            addresses.push_back(std::move(address));
        }
        return kMapiSuccess;
    }

    // The trimmed addresses of every header; a single To is the one the
    // name (when set) stands for, resolved as both address and name.
    static Delivery trimmedAddresses(const Delivery& delivery, const std::string& singleTo) {
        Delivery message = delivery;
        message.to = trimmed(delivery.to);
        if (message.to.size() == 1 && !singleTo.empty()) {
            message.to.front() = singleTo;
        }
        message.name = message.to.size() == 1 ? message.to.front() : std::string();
        message.cc = trimmed(delivery.cc);
        message.bcc = trimmed(delivery.bcc);
        message.replyTo = trimSpaces(delivery.replyTo);
        return message;
    }

    // The shaped delivery with its Message-ID, made here when it has none so
    // that the result can report it.
    Delivery prepared(const Delivery& delivery) const {
        Delivery message = shaped(delivery);
        if (message.messageId.empty()) {
            message.messageId = makeMessageId(m_from);
        }
        return message;
    }

    MapiSession openSession() const {
        SendmailTransport transport;
        transport.program = m_program;
        transport.settingsError = m_settingsError;
        transport.runner = m_environment.processRunner;
        transport.limit = m_environment.sendmailLimit;
        transport.from = m_from;
        return MapiSession(std::move(transport), m_environment.clock());
    }

    std::filesystem::path m_program;
    std::string m_settingsError;
    std::string m_from;
    ChannelEnvironment m_environment;
};

// The "OL" channel: logon, resolve, send, logoff, a failure shown in its own
// "Tessaro cannot send email!" box with the Simple MAPI result code.
class SimpleMapiChannel : public SendmailChannel {
  public:
    using SendmailChannel::SendmailChannel;

    std::string code() const override { return "OL"; }
    bool busyWhileSending() const override { return true; }

    // Simple MAPI resolves a single recipient by its name (the run gives the
    // routing value), and the note text ends in the tail its attachment
    // position needs.
    Delivery shaped(const Delivery& delivery) const override {
        Delivery message = trimmedAddresses(delivery, trimSpaces(delivery.name));
        message.subject = trimSpaces(delivery.subject);
        message.body = trimSpaces(delivery.body) + " \r\n\r\n        ";
        message.attachment.shownName = trimSpaces(delivery.attachment.name());
        return message;
    }

    SendResult check(const Delivery& delivery) override {
        if (auto refused = refuseControlChars(delivery)) {
            return *refused;
        }
        if (auto ok = checkDeliveryAddresses(shaped(delivery)); !ok) {
            return resolveFailure(ok.error().message);
        }
        return {};
    }

  private:
    // Logon, resolve, the hand-over, logoff, each failure with its own text.
    SendResult transact(const std::vector<std::string>& names, const Result<void>& addressCheck,
                        const HandOver& handOver) override {
        MapiSession session = openSession();
        std::string errorText;
        std::string why;
        bool loggedOn = false;
        unsigned long result = session.logon();
        if (result != kMapiSuccess) {
            errorText = "Error logging into messaging software. (" + std::to_string(result) + ")";
        } else {
            loggedOn = true;
            std::vector<std::string> addresses;
            result = resolveAll(session, names, addressCheck, addresses, why);
            if (result != kMapiSuccess) {
                errorText = "MAPIResolveName failed. Result = " + std::to_string(result);
            } else {
                result = handOver(session, addresses);
                if (result != kMapiSuccess) {
                    errorText = "Error sending message. (" + std::to_string(result) + ")";
                }
            }
        }
        if (result == kMapiSuccess) {
            session.logoff();
            SendResult sent;
            sent.attempts = 1;
            return sent;
        }
        // The result code alone does not say which program or address failed.
        if (why.empty()) {
            why = session.description();
        }
        if (!why.empty()) {
            errorText += "\r" + why;
        }
        if (loggedOn) {
            session.logoff();
        }
        SendResult refused = failed(fail(mapiCode(result), errorText), FailureBox::CannotSend);
        refused.attempts = 1;
        refused.reply = why;
        if (result == kMapiFailure && !session.recipientRefused()) {
            refused.refusal = withoutAddresses(why, names);
        }
        return refused;
    }

    static SendResult resolveFailure(const std::string& description) {
        return failed(
            fail(MailErrc::Address, "MAPIResolveName failed. Result = " +
                                        std::to_string(kMapiUnknownRecipient) + "\r" + description),
            FailureBox::CannotSend);
    }
};

// The "OE" channel: sign-on, compose, resolve, send, sign-off. After a failed
// sign-on the sign-off fails too, and that second failure follows the first.
class MapiControlChannel : public SendmailChannel {
  public:
    using SendmailChannel::SendmailChannel;

    std::string code() const override { return "OE"; }

    // The recipients are the addresses; the body goes as passed.
    Delivery shaped(const Delivery& delivery) const override {
        Delivery message = trimmedAddresses(delivery, "");
        message.subject = trimSpaces(delivery.subject);
        message.attachment.shownName = delivery.attachment.name();
        return message;
    }

    SendResult check(const Delivery& delivery) override {
        if (auto refused = refuseControlChars(delivery)) {
            return *refused;
        }
        if (auto ok = checkDeliveryAddresses(shaped(delivery)); !ok) {
            return failed(fail(MailErrc::Address, ok.error().message), FailureBox::CannotSend);
        }
        return {};
    }

  private:
    SendResult transact(const std::vector<std::string>& names, const Result<void>& addressCheck,
                        const HandOver& handOver) override {
        MapiSession session = openSession();
        std::string why;
        unsigned long result = session.logon();
        if (result == kMapiSuccess) {
            std::vector<std::string> addresses;
            result = resolveAll(session, names, addressCheck, addresses, why);
            if (result == kMapiSuccess) {
                result = handOver(session, addresses);
            }
        }
        if (result == kMapiSuccess) {
            session.logoff();
            SendResult sent;
            sent.attempts = 1;
            return sent;
        }
        if (why.empty()) {
            why = session.description();
        }
        SendResult refused = failed(fail(mapiCode(result), why), FailureBox::CannotSend);
        refused.attempts = 1;
        refused.reply = why;
        if (result == kMapiFailure && !session.recipientRefused()) {
            refused.refusal = withoutAddresses(why, names);
        }
        if (session.logoff() != kMapiSuccess) {
            refused.followUp = session.description();
        }
        return refused;
    }
};

// The "SMTP" channel: the [SMTP] settings as the run read them, and one SMTP
// session for the channel's life, so the messages of a run share the
// connection and the login, and a refused login is not tried again. Every
// failure is shown in the "Tessaro Mail Error:" box.
class SmtpChannel : public Channel {
  public:
    SmtpChannel(const MailConfig& config, const ChannelEnvironment& environment)
        : m_environment(environment), m_request(smtpRequestFor(config)) {
        if (config.smtp) {
            m_from = config.smtp->from;
            m_policy = smtpPolicyFrom(config.smtp.value());
        }
        // Sessions that send side by side share one pace, and so the rate.
        m_pacer = std::make_shared<SmtpPacer>(m_policy.ratePerMinute);
        if (m_request && usesOAuth(config.smtp.value())) {
            auto tokens =
                AccessTokens::from(config.smtp.value(), config.settingsFile.parent_path());
            if (tokens) {
                m_tokens = std::move(tokens.value());
            } else {
                m_request = tokens.error();
            }
        }
    }

    std::string code() const override { return "SMTP"; }
    std::unique_ptr<Channel> another() const override {
        return std::unique_ptr<Channel>(new SmtpChannel(*this, Another{}));
    }
    void watch(const SmtpWatch& watch) override {
        m_watch = watch;
        if (m_session) {
            m_session->watch(watch);
        }
    }
    bool holdsData() const override { return true; }

    SendResult check(const Delivery& delivery) override {
        if (auto refused = refuseControlChars(delivery)) {
            return *refused;
        }
        if (auto ok = checkDeliveryAddresses(shaped(delivery)); !ok) {
            return failed(ok.error());
        }
        return {};
    }

    Result<std::string> compose(const Delivery& delivery, BccHeader bcc) override {
        auto composed = composeMessage(shaped(delivery), m_from, m_environment.clock(), bcc);
        if (!composed) {
            return fail(MailErrc::Compose, composed.error().message);
        }
        return composed;
    }

    SendResult send(const Delivery& delivery) override {
        if (auto refused = refuseControlChars(delivery)) {
            return *refused;
        }
        if (!m_request) {
            return failed(m_request.error());
        }
        const Delivery message = shaped(delivery);
        if (auto ok = checkDeliveryAddresses(message); !ok) {
            return failed(ok.error());
        }
        auto composed = composeMessage(message, m_from, m_environment.clock());
        if (!composed) {
            return failed(fail(MailErrc::Compose, composed.error().message));
        }
        return hand(message.recipients(), std::move(composed.value()));
    }

    SendResult deliver(const std::vector<std::string>& recipients,
                       const std::string& composed) override {
        if (auto refused = refuseControlChars(recipients)) {
            return *refused;
        }
        if (!m_request) {
            return failed(m_request.error());
        }
        const std::vector<std::string> addresses = trimmed(recipients);
        if (auto ok = checkRecipients(addresses); !ok) {
            return failed(ok.error());
        }
        Result<std::string> message = withoutBlindCopies(composed);
        if (!message) {
            return failed(message.error());
        }
        return hand(addresses, std::move(message.value()));
    }

  private:
    struct Another {};
    // The same settings, tokens and pace, without the session.
    SmtpChannel(const SmtpChannel& other, Another)
        : Channel(),
          m_environment(other.m_environment),
          m_request(other.m_request),
          m_from(other.m_from),
          m_policy(other.m_policy),
          m_tokens(other.m_tokens),
          m_pacer(other.m_pacer),
          m_watch(other.m_watch) {}

    // The session's send with the configured sender as the envelope's and
    // every recipient in it.
    SendResult hand(const std::vector<std::string>& recipients, std::string composed) {
        const SmtpRequest& request = m_request.value();
        if (!m_session) {
            m_session.emplace(
                request.server,
                SmtpAccount{request.user, request.password, request.caFile, request.requireTls},
                m_policy, m_environment.smtpClock);
            m_session->sharePace(m_pacer);
            m_session->watch(m_watch);
            m_session->holdDataUntil(m_ready);
            if (m_tokens) {
                m_session->logInWith(m_tokens);
            }
        }
        Result<SmtpDelivery> sent =
            m_session->send(SmtpEnvelope{request.envelopeFrom, recipients, std::move(composed)});
        const SmtpDelivery& delivery = sent ? sent.value() : m_session->lastSend();
        SendResult result;
        result.attempts = delivery.attempts;
        result.reply = delivery.reply;
        result.messageId = delivery.messageId;
        if (!sent) {
            result.failure = sent.error();
            if (!delivery.recipientRefused) {
                result.refusal = replyCodes(delivery.reply);
            }
        }
        return result;
    }

    // Blanks around an address or a name mean nothing in a header or the
    // envelope.
    static Delivery shaped(const Delivery& delivery) {
        Delivery message = delivery;
        message.to = trimmed(delivery.to);
        message.cc = trimmed(delivery.cc);
        message.bcc = trimmed(delivery.bcc);
        message.replyTo = trimSpaces(delivery.replyTo);
        message.name = trimSpaces(delivery.name);
        return message;
    }

    ChannelEnvironment m_environment;
    Result<SmtpRequest> m_request;
    std::string m_from;
    SmtpPolicy m_policy;
    std::shared_ptr<AccessTokens> m_tokens;  // with [SMTP] Auth=xoauth2
    std::shared_ptr<SmtpPacer> m_pacer;      // shared with the channels made by another()
    std::optional<SmtpSession> m_session;
    SmtpWatch m_watch;
};

// Writes what the channel would send into a folder, after the channel's own
// address checks, so a reviewed batch shows the failures a real send would.
class OutboxChannel : public Channel {
  public:
    OutboxChannel(std::shared_ptr<Channel> channel, std::filesystem::path folder,
                  Durability durability)
        : m_channel(std::move(channel)), m_folder(std::move(folder)), m_durability(durability) {}

    std::string code() const override { return m_channel->code(); }
    // Another writer into the same folder. It shares the channel it writes
    // for, whose check and compose change nothing in it, so writers on
    // several threads compose and write side by side; the files' names are
    // those of the attachments, which differ within a run.
    std::unique_ptr<Channel> another() const override {
        return std::make_unique<OutboxChannel>(m_channel, m_folder, m_durability);
    }
    void watch(const SmtpWatch& watch) override { m_channel->watch(watch); }
    SendResult check(const Delivery& delivery) override { return m_channel->check(delivery); }
    Result<std::string> compose(const Delivery& delivery, BccHeader bcc) override {
        return m_channel->compose(delivery, bcc);
    }

    SendResult send(const Delivery& delivery) override {
        if (SendResult refused = m_channel->check(delivery); !refused.ok()) {
            return refused;
        }
        // The file keeps the blind copies in a Bcc header, for the reviewer
        // and for the send of the reviewed file, which removes it.
        auto composed = m_channel->compose(delivery, BccHeader::Keep);
        if (!composed) {
            return failed(composed.error());
        }
        auto written =
            writeOutbox(m_folder, delivery.attachment.name(), composed.value(), m_durability);
        if (!written) {
            return failed(fail(MailErrc::Write, written.error().message));
        }
        SendResult result;
        result.attempts = 1;
        result.written = written.value();
        result.messageId = messageIdOf(composed.value());
        return result;
    }

    // The outbox only writes what a run would send; a message composed
    // before has nowhere to go here.
    SendResult deliver(const std::vector<std::string>& recipients,
                       const std::string& composed) override {
        (void)recipients;
        (void)composed;
        return failed(fail(MailErrc::UnknownClient,
                           "The outbox writes messages for review; it does not send them."));
    }

  private:
    std::shared_ptr<Channel> m_channel;
    std::filesystem::path m_folder;
    Durability m_durability;
};

}  // namespace

Result<SmtpRequest> smtpRequestFor(const MailConfig& config) {
    const std::string settingsFile = config.settingsFile.string();
    if (!config.smtp) {
        return fail(MailErrc::Settings, config.smtp.error().message);
    }
    const settings::SmtpSettings& smtp = config.smtp.value();
    if (trimSpaces(smtp.mailServer).empty()) {
        return fail(MailErrc::NoServer,
                    "No SMTP server is set: [SMTP] MailServer in " + settingsFile + " is empty.");
    }
    auto server = parseMailServer(smtp.mailServer);
    if (!server) {
        return fail(MailErrc::NoServer, server.error().message);
    }
    // A message must carry a From header; a server may refuse one without
    // it or pass it on as spam, so nothing is sent without a sender.
    if (trimSpaces(smtp.from).empty()) {
        return fail(MailErrc::NoSender,
                    "No sender address is set: [SMTP] from in " + settingsFile + " is empty.");
    }
    auto envelopeFrom = senderAddress(smtp.from);
    if (!envelopeFrom) {
        return fail(MailErrc::NoSender,
                    envelopeFrom.error().message + " Check [SMTP] from in " + settingsFile + ".");
    }
    const bool oauth = usesOAuth(smtp);
    if (!oauth && !trimSpaces(smtp.auth).empty()) {
        return fail(MailErrc::Settings, "The setting [SMTP] Auth=" + visibleForm(smtp.auth) +
                                            " in " + settingsFile +
                                            " is not known: it takes xoauth2 (OAuth 2.0), or "
                                            "nothing for the user name and password.");
    }
    const std::string helo =
        trimSpaces(smtp.helo).empty() ? defaultHelo(envelopeFrom.value()) : smtp.helo;
    auto named = withHelo(server.value(), helo);
    if (!named) {
        return fail(MailErrc::NoServer, named.error().message + " Check " + settingsFile + ".");
    }
    SmtpRequest request;
    request.server = named.value();
    request.user = smtp.user;
    request.password = smtp.password;
    request.caFile = smtp.caFile;
    // An access token is worth as much as the password.
    request.requireTls = tlsRequiredForLogin(
        server->host, oauth ? std::string_view("token") : std::string_view(smtp.password),
        smtp.security);
    request.envelopeFrom = envelopeFrom.value();
    return request;
}

MailConfig MailConfig::read(const std::filesystem::path& workingFolder) {
    MailConfig config;
    config.clientCode = settings::readIni(workingFolder);
    config.settingsFile = settings::settingsPath(workingFolder);
    if (Result<std::string> program = settings::readChecked(workingFolder, settings::kSendmail)) {
        config.sendmail = *program;
    } else {
        config.settingsError = program.error().message;
    }
    if (Result<std::string> from = settings::readChecked(workingFolder, settings::kFrom)) {
        config.sender = *from;
    }
    // The other channels read no other [SMTP] value: their runs neither
    // unprotect the password nor hold it.
    config.smtp = config.clientCode == "SMTP"
                      ? settings::readSmtpSettings(workingFolder)
                      : Result<settings::SmtpSettings>(settings::SmtpSettings{});
    return config;
}

std::unique_ptr<Channel> makeChannel(const MailConfig& config,
                                     const ChannelEnvironment& environment) {
    if (config.clientCode == "OL") {
        return std::make_unique<SimpleMapiChannel>(config, environment);
    }
    if (config.clientCode == "OE") {
        return std::make_unique<MapiControlChannel>(config, environment);
    }
    if (config.clientCode == "SMTP") {
        return std::make_unique<SmtpChannel>(config, environment);
    }
    return nullptr;
}

std::unique_ptr<Channel> makeOutbox(std::unique_ptr<Channel> channel, std::filesystem::path folder,
                                    Durability durability) {
    return std::make_unique<OutboxChannel>(std::move(channel), std::move(folder), durability);
}

bool mailProgramRan(const std::string& channelCode, std::error_code failure) {
    if (channelCode != "OL" && channelCode != "OE") {
        return false;
    }
    for (MailErrc before : {MailErrc::Address, MailErrc::Attachment, MailErrc::Compose,
                            MailErrc::Write, MailErrc::Stopped}) {
        if (failure == before) {
            return false;
        }
    }
    return true;
}

std::string cannotSendText(const std::string& emailaddress, const std::string& errorText,
                           bool addressRefused) {
    return std::string("Tessaro cannot send email!\r") +
           (addressRefused
                ? "Please check the email address being processed\rEmail address may be Invalid\r"
                : "") +
           "Email Address being processed is : " + emailaddress +
           "\rError Description is : " + errorText;
}

std::string mailErrorText(const std::string& emailaddress, const std::string& description,
                          bool mailProgramRun) {
    return std::string("Tessaro Mail Error:\r") +
           (mailProgramRun ? "Please check if your Mail Client is running\r\r" : "") +
           "Tessaro will be unable to send an email for this email: " + emailaddress + "\r" +
           description;
}

Result<std::filesystem::path> writeOutbox(const std::filesystem::path& folder,
                                          const std::string& attachmentName,
                                          const std::string& message, Durability durability) {
    if (Result<void> made = makePrivateFolders(folder, "outbox"); !made) {
        return made.error();
    }
    const std::filesystem::path target =
        folder / (std::filesystem::path(attachmentName).stem().string() + ".eml");
    Result<WriteOutcome> written = writeFileAtomically(
        target, message, 0600u, ExistingFile::Replace, "outbox file", durability);
    if (!written) {
        return written.error();
    }
    return target;
}

}  // namespace tessaro::mail
