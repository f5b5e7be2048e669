#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/FileIo.h"
#include "common/Result.h"
#include "mail/Delivery.h"
#include "mail/MailErrc.h"
#include "mail/Message.h"
#include "mail/Process.h"
#include "mail/Smtp.h"
#include "settings/Settings.h"

namespace tessaro::mail {

// Which box a failed send is shown in: the channel's own "Tessaro cannot send
// email!" box with its error text, or the "Tessaro Mail Error:" box with the
// description.
enum class FailureBox { CannotSend, MailError };

// What a channel did with one message.
struct SendResult {
    // None: the message was handed over. Otherwise its code says whether the
    // failure concerns this message or the channel (isRunLevel), and its
    // message is the error text or description for the box.
    std::optional<Error> failure;
    FailureBox box = FailureBox::MailError;
    // A second failure that follows the first and is shown in the "Tessaro
    // Mail Error:" box after it (a sign-off that fails after a failed sign-on).
    std::optional<std::string> followUp;
    int attempts = 0;
    std::string reply;  // the server's or the program's last words, when known
    // What makes two failures the same refusal: the reply code and enhanced
    // code of an SMTP refusal, the program and what it printed (without the
    // addresses) for a sendmail program; empty when the failure is the
    // recipient's own (a refused address) or not a refusal.
    std::string refusal;
    std::string messageId;          // of the message handed over, when known
    std::filesystem::path written;  // the outbox file, when the message went to one

    bool ok() const { return !failure; }
};

// A mail channel. A channel may keep state across the messages of a run (a
// connection, a refused login); it shows nothing to the user: the front end
// turns its results into boxes. Where a channel learns of a refused recipient
// before the message goes (an SMTP server's reply to one RCPT), it fails the
// whole message, naming that address, so that no copy goes without the others.
class Channel {
  public:
    virtual ~Channel() = default;

    // The mail client code the channel serves ("OL", "OE", "SMTP").
    virtual std::string code() const = 0;
    // Who hears of the channel's waits between tries (a server's rate limit,
    // a retry) and can cut them short. Channels that never wait ignore it.
    virtual void watch(const SmtpWatch& watch) { (void)watch; }
    // Whether the front end shows the wait cursor while a message is sent.
    virtual bool busyWhileSending() const { return false; }
    // A channel of the same settings with a connection of its own, to send
    // beside this one from another thread (its access tokens and its pace of
    // [SMTP] Rate shared); nullptr where a channel cannot.
    virtual std::unique_ptr<Channel> another() const { return nullptr; }
    // Whether send and deliver make the check given to holdDataUntil
    // themselves, just before the message's data leaves (SMTP: once the
    // server has taken the envelope, so the check's wait goes on beside the
    // dialogue). A channel that does not is handed a message only after the
    // caller's check has passed.
    virtual bool holdsData() const { return false; }
    // The check a channel that holdsData makes before each message's data
    // leaves; when it fails nothing of the data leaves and the send fails
    // with Write and its message.
    void holdDataUntil(std::function<Result<void>()> ready) { m_ready = std::move(ready); }
    // The address checks (every address of To, Cc, Bcc and Reply-To) this
    // channel makes before it sends anything; the failure is shaped as a
    // real send would report it.
    virtual SendResult check(const Delivery& delivery) = 0;
    // The message as this channel would send it, composed: with the
    // delivery's Message-ID, or a new one when it has none; with a Bcc header
    // only when asked (a message written for review).
    virtual Result<std::string> compose(const Delivery& delivery, BccHeader bcc) = 0;
    // Checks, composes and hands the message over to every address of its
    // To, Cc and Bcc (each once; no Bcc header goes). The result's messageId
    // is that of the composed message (the delivery's, or the one made for
    // it when it had none), also after a failed hand-over; empty when the
    // send failed before composing.
    virtual SendResult send(const Delivery& delivery) = 0;
    // Hands over a message composed before (a reviewed outbox file) to the
    // recipients (each address once, one at least), with the same checks and
    // failures as send: as it stands but for its Bcc header, which is
    // removed.
    virtual SendResult deliver(const std::vector<std::string>& recipients,
                               const std::string& composed) = 0;

  protected:
    std::function<Result<void>()> m_ready;
};

// The mail settings a run reads once, at its start.
struct MailConfig {
    std::string clientCode;  // "OL", "OE", "SMTP"; anything else names no channel
    std::filesystem::path settingsFile;
    std::filesystem::path sendmail;  // the program of the "OL" and "OE" channels
    // Why the settings file that names the program cannot be read; when set,
    // those channels fail their logon with it.
    std::string settingsError;
    // [SMTP] from as written, for every channel (the sendmail channels' sender).
    std::string sender;
    // The [SMTP] values with the password unprotected, or why they cannot be
    // read.
    Result<settings::SmtpSettings> smtp = fail("");

    static MailConfig read(const std::filesystem::path& workingFolder);
};

// The SMTP server, account and envelope sender the settings name, with the
// TLS rule for the login; or why no message can be sent (Settings, NoServer,
// NoSender), naming the settings file.
Result<SmtpRequest> smtpRequestFor(const MailConfig& config);

// What the channels need from their surroundings; all of it injected.
struct ChannelEnvironment {
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
    // How the sendmail program is run, and how long it may take before it is
    // stopped.
    ProcessRunner processRunner = runProcess;
    std::chrono::milliseconds sendmailLimit{60000};
    // The SMTP session's time: its waits between tries and for pacing.
    SmtpClock smtpClock;
};

// The channel the mail client code names, compared exactly and
// case-sensitively; nullptr for any other code, the empty text included.
std::unique_ptr<Channel> makeChannel(const MailConfig& config,
                                     const ChannelEnvironment& environment);

// A channel that writes each message, composed as `channel` would send it and
// after the same address checks, as <stem of the attachment's name()>.eml
// into the folder instead of sending it; its result's messageId is that of
// the message written. With Durability::Later the caller makes the
// files durable (syncFileSystem), a batch at a time.
std::unique_ptr<Channel> makeOutbox(std::unique_ptr<Channel> channel, std::filesystem::path folder,
                                    Durability durability = Durability::Now);

// The box texts: the channel's own failure box and the "Tessaro Mail Error:"
// box.
// The address lines of the channel's box ("Please check the email address
// being processed", "Email address may be Invalid") only when an address was
// refused, and the mail client's line of the other ("Please check if your
// Mail Client is running") only where a mail program was run.
// Whether a failure of the channel came from its mail program (a sendmail
// channel's program missing or failing), where the user's mail client is
// the place to look; not for the SMTP channel, nor for a message refused
// before anything ran (an address, the attachment, the composing).
bool mailProgramRan(const std::string& channelCode, std::error_code failure);

std::string cannotSendText(const std::string& emailaddress, const std::string& errorText,
                           bool addressRefused = true);
std::string mailErrorText(const std::string& emailaddress, const std::string& description,
                          bool mailProgramRun = true);

// Writes the composed message as <stem of the attachment's name>.eml into
// the folder, atomically; returns the file written.
Result<std::filesystem::path> writeOutbox(const std::filesystem::path& folder,
                                          const std::string& attachmentName,
                                          const std::string& message,
                                          Durability durability = Durability::Now);

}  // namespace tessaro::mail
