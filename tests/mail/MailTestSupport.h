#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Prompt.h"
#include "mail/Channel.h"
#include "mail/Smtp.h"
#include "support/TempDir.h"

namespace tessaro::testing {

// A prompt that records every box and every cursor change.
class RecordingPrompt : public Prompt {
  public:
    struct Box {
        std::string text;
        std::string title;
    };
    void message(const std::string& text, const std::string& title) override {
        boxes.push_back({text, title});
    }
    Answer question(const std::string& text, const std::string& title) override {
        boxes.push_back({text, title});
        return Answer::No;
    }
    void setBusy(bool busy) override { busyCalls.push_back(busy); }

    std::vector<Box> boxes;
    std::vector<bool> busyCalls;
};

// The local SMTP peers started by tests/servers/start (through ./run test).
struct ServerEnv {
    int plainPort = 0;
    int starttlsPort = 0;
    int tlsPort = 0;
    int silentPort = 0;
    int stallPort = 0;
    int closedPort = 0;
    // The relay-like servers, which count what they do per client.
    int delayPort = 0;
    int flakyPort = 0;
    int refusingPort = 0;
    int ratePort = 0;
    int dropPort = 0;
    int utf8Port = 0;
    int pipeliningPort = 0;
    // The one that also takes AUTH XOAUTH2, and its token endpoint.
    int oauthPort = 0;
    std::string oauthUrl;
    int tooMuchPort = 0;    // "450 4.7.1 Error: too much mail from ..." after 3 in 2 s
    int rate20Port = 0;     // the same after 20 in a minute
    int heloCheckPort = 0;  // "504 5.5.2" for an EHLO name without a dot
    int greet554Port = 0;   // "554 5.7.1" at the greeting
    std::filesystem::path stats;
    std::filesystem::path spool;
    std::string caFile;
    std::string user;
    std::string password;
    std::string refusedDomain;
};
// The peers' settings from the environment, or nothing when they are not running.
std::optional<ServerEnv> serverEnv();
// Fills env for a fixture's SetUp, or fails the test (fatally) with kNoServers.
void loadServerEnv(ServerEnv& env);
inline constexpr const char* kNoServers =
    "The test SMTP servers are not running (TESSARO_SMTP_* is not set). Run ./run test, which "
    "starts them with tests/servers/start DIR and loads DIR/env.";

// A recipient address no other test uses.
std::string uniqueAddress(const std::string& domain = "example.test");

// One message as a server saved it.
struct Received {
    std::string mailFrom;
    std::vector<std::string> rcptTo;
    bool authenticated = false;
    bool smtpUtf8 = false;  // the client asked for SMTPUTF8
    std::string content;
};
// The messages a server received for the address. A server saves a message
// before it accepts it, so a sent message is there when the send returns.
std::vector<Received> receivedFor(const ServerEnv& env, const std::string& server,
                                  const std::string& address);

// What a relay-like server counted for one client (its EHLO name); zeros
// before the client's first connection.
struct ServerStats {
    int connections = 0;
    int replies = 0;
    int refusals = 0;
    int messages = 0;
    int logins = 0;
    int pipelined = 0;  // envelopes whose commands came in one write
};
ServerStats statsFor(const ServerEnv& env, const std::string& server, const std::string& client);
// The token endpoint's figures of an OAuth client: "refreshes", "device",
// "logins" (accepted by the server), "refused"; 0 for one not counted.
std::map<std::string, int> oauthFigures(const ServerEnv& env, const std::string& clientId);

// A client name no other test uses, for a relay-like server to count by.
std::string uniqueClient();
// The relay-like server on `port` of this computer, the session naming
// `client` in its EHLO (the URL's path), so the server counts it apart.
mail::SmtpServer relayFor(int port, const std::string& client);

// A composed message taken apart with GMime.
struct ParsedMail {
    bool parsed = false;
    std::string to;  // addresses as GMime lists them
    std::string cc;
    std::string bcc;
    std::string replyTo;
    std::string from;
    std::string subject;  // decoded
    std::string date;
    std::string messageId;
    std::vector<std::string> headerNames;  // top-level headers, in order
    std::string bodyCharset;
    std::string body;  // decoded, line ends as LF
    std::string htmlCharset;
    std::string html;  // the text/html alternative, decoded, line ends as LF
    // The MIME types of the parts, nested ones in brackets:
    // "multipart/mixed[text/plain,application/pdf]".
    std::string structure;
    std::string attachmentType;
    std::string attachmentName;  // decoded
    std::string attachment;      // decoded bytes
    int parts = 0;               // of the top multipart
};
ParsedMail parseMail(const std::string& bytes);

// The message with each CR LF as LF, as a server saved it and as it was composed.
std::string lfLineEnds(const std::string& text);

// A working folder with tso.ini written from lines and a PDF to attach.
class MailFolder {
  public:
    MailFolder();
    const std::filesystem::path& path() const { return m_dir.path(); }
    // Writes tso.ini with these lines.
    void writeSettings(const std::vector<std::string>& lines) const;
    // Writes a small PDF under that name and returns its bytes.
    std::string writePdf(const std::string& fileName) const;
    // A sendmail-compatible program: a script running msmtp against the plain
    // server with a config made here.
    std::filesystem::path msmtpWrapper(const ServerEnv& env) const;
    // A script with the given body (sh), made executable.
    std::filesystem::path script(const std::string& name, const std::string& body) const;
    // The SMTP settings lines for a local server.
    std::vector<std::string> smtpSettings(const ServerEnv& env, const std::string& server,
                                          const std::vector<std::string>& extra = {}) const;

  private:
    TempDir m_dir;
};

// The five texts of one send, the attachment a file name in the folder.
struct SendArgs {
    std::string emailaddress;
    std::string Name;
    std::string Subject;
    std::string body;
    std::string FileName;
};

// Where a test's send happens and what it may use.
struct MailContext {
    std::filesystem::path workingFolder;
    RecordingPrompt* prompt = nullptr;
    std::optional<std::filesystem::path> outbox;
    mail::ChannelEnvironment environment;
};

// What became of one send, and whether the "Tessaro Mail Error:" box showed.
struct DispatchOutcome {
    bool channelCalled = false;
    bool delivered = false;
    std::string failure;
    bool mailErrorShown = false;
    std::error_code code;
    std::string messageId;  // as the channel reported it
};

// The mail context for a folder with the recording prompt and a fixed clock.
MailContext contextFor(const MailFolder& folder, RecordingPrompt& prompt);

// The channel the code names with the folder's settings read as a run reads
// them; nullptr when the code names none.
std::unique_ptr<mail::Channel> channelFor(const std::string& code, const MailContext& context);

// Sends one message as a run does: the folder's settings read, the channel
// the code names (the outbox in its place when set), the wait cursor and the
// failure boxes shown through the prompt, in the run's order. The delivery's
// value and name are args.Name, and it carries the Message-ID given; adjust,
// when set, changes it further (copies, an HTML alternative) before it goes.
DispatchOutcome dispatchMail(const std::string& code, const SendArgs& args,
                             const MailContext& context, const std::string& messageId = "",
                             const std::function<void(mail::Delivery&)>& adjust = {});

}  // namespace tessaro::testing
