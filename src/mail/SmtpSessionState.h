#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "common/Secret.h"
#include "mail/Smtp.h"
#include "mail/SmtpCurl.h"

// What the SMTP session's files share: what one try saw of the server, what
// it means, and the session's state. Only the session's own files include it.
namespace tessaro::mail {

class AccessTokens;

namespace smtp {

// The command the server's next reply answers.
enum class Stage { Greeting, Ehlo, StartTls, Login, Mail, Rcpt, Data };

// What one transfer saw, filled by libcurl's callbacks.
struct Transfer {
    Stage stage = Stage::Greeting;
    Stage refusedAt = Stage::Greeting;  // the stage of lastRefusal
    bool dataSent = false;  // the whole message was handed over; only its end mark may be missing
    bool gotReply = false;
    bool greeted = false;  // a 220 greeting: the transfer opened its connection
    std::string last;
    std::string lastRefusal;   // the last 4xx or 5xx line, which the closing "221" would hide
    std::string finalReply;    // the first reply after the message
    bool needsUtf8 = false;    // an envelope address is not ASCII
    bool utf8Refused = false;  // and the server does not offer SMTPUTF8
    int rcptSent = 0;          // the RCPT TO commands sent; the last is the one answered last
    // DATA was answered 354 yet no message follows (a recipient was refused
    // in a pipelined envelope): only closing the connection ends that, since
    // whatever is sent now would be taken for the message.
    bool midData = false;
    // Why the check before the data failed, when it did.
    std::optional<Error> notReady;
    const std::string& best() const { return lastRefusal.empty() ? last : lastRefusal; }
};

// What the current connection offers; it outlives a transfer as the
// connection does.
struct Capabilities {
    bool inEhlo = false;
    bool utf8 = false;
    bool pipelining = false;  // MAIL, RCPT and DATA may go in one write
};

struct CallbackData {
    Transfer* transfer;
    Capabilities* capabilities;
};

// Notes one reply line into the transfer and the connection's capabilities.
void noteLine(CallbackData& seen, const std::string& line);

// libcurl's debug callback while a connection opens, `user` a CallbackData.
// Looks at the incoming protocol lines, and at the outgoing ones only for
// whether they start an EHLO or a RCPT TO: what the client sends (the login
// among it) is never kept.
int watchProtocol(CURL*, curl_infotype type, char* data, size_t size, void* user);

// What a failed transfer means for the message.
enum class Outcome {
    Temporary,       // try again after a wait
    NoSession,       // no connection or no greeting: try again; in the end Connect
    Stale,           // a reused connection had gone before any reply: try again at once
    NotReady,        // the envelope's ready check failed before any data
    RateLimited,     // slow down and try again
    SessionRefused,  // the greeting or the EHLO (and HELO) refused: no message can go
    Permanent,
    MayHaveBeenDelivered,
    Address,
    Login,
    Tls,
};

Outcome classify(CURLcode code, const Transfer& transfer, bool reused);

// The recipients of one try, and which of them the server answered last.
struct EnvelopeOfTry {
    const std::string& from;
    const std::vector<std::string>& recipients;
    const std::function<Result<void>()>* ready = nullptr;

    // The recipient of the last RCPT TO sent: the refused one when the
    // server refused a recipient, since nothing follows that refusal.
    std::string lastRecipient(const Transfer& transfer) const {
        if (transfer.rcptSent < 1 || static_cast<size_t>(transfer.rcptSent) > recipients.size()) {
            return recipients.empty() ? std::string() : recipients.front();
        }
        return recipients[static_cast<size_t>(transfer.rcptSent - 1)];
    }
};

// Why a try failed, in words, from what the transfer saw and libcurl's `detail`.
std::string causeOf(CURLcode code, const SmtpServer& server, const SmtpAccount& account,
                    const EnvelopeOfTry& envelope, const Transfer& transfer,
                    std::string_view detail);

struct CurlEasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The tries of one message so far, by kind.
struct Tries {
    int retries = 0;    // after temporary failures, against policy.retries
    int rateWaits = 0;  // after rate limits, against kSmtpRateRetries
    bool staleRetried = false;
    // XOAUTH2: the token was renewed once after a refused login, and the
    // next try takes a new one.
    bool renewed = false;
    bool renew = false;
};

Error stoppedWhileWaiting();

}  // namespace smtp

struct SmtpSession::State {
    SmtpServer server;
    SmtpAccount account;
    SmtpPolicy policy;
    SmtpClock clock;
    std::unique_ptr<CURL, smtp::CurlEasyCleanup> curl;  // set while a connection is open
    std::optional<SmtpWire> wire;
    smtp::Capabilities capabilities;
    int sentOnConnection = 0;
    int connections = 0;
    std::optional<Error> loginRefusal;    // once refused, the account is not tried again
    std::function<Result<void>()> ready;  // before each try's data
    // XOAUTH2: where the tokens come from, the one in use, and whether it
    // was fetched for the try that used it.
    std::shared_ptr<AccessTokens> tokens;
    SecretString bearer;
    bool bearerFresh = false;
    SmtpDelivery last;
    SmtpWatch watch;
    // Pacing: a bucket of one token that fills in `spacing` (a send starts
    // no sooner than `spacing` after the previous one started), and a window
    // of a minute that holds at most `perWindow` sends, counted from when
    // each ended (when the server counted it). So the server never sees more
    // than the rate in any minute, and the pace after a wait is the same.
    std::chrono::milliseconds spacing{0};
    size_t perWindow = 0;
    std::optional<std::chrono::steady_clock::time_point> lastStart;
    std::deque<std::chrono::steady_clock::time_point> recentEnds;  // at most perWindow
    std::mt19937 random{std::random_device{}()};

    Result<std::string> tryOnce(const smtp::EnvelopeOfTry& envelope, const std::string& message,
                                smtp::Outcome& outcome);
    // Opens a connection through libcurl: greeting, EHLO, STARTTLS, login.
    CURLcode connect(smtp::CallbackData& seen, char* errorBuffer);
    // The envelope and the message over the open connection; after a
    // refusal the server is told RSET, so the connection and its login
    // serve the next try.
    CURLcode transact(smtp::CallbackData& seen, const smtp::EnvelopeOfTry& envelope,
                      const std::string& message, std::string& detail);
    // The envelope of a server that offers PIPELINING: MAIL, every RCPT and
    // DATA in one write, their replies read in order; the first that is not
    // the expected one ends the transaction as it would have one by one.
    CURLcode pipelinedEnvelope(smtp::CallbackData& seen, const smtp::EnvelopeOfTry& envelope,
                               std::string& detail);
    // Closes the connection: with QUIT when it is sound, at once when not.
    void close(bool sound);
    // What follows a failed try: the failure to return, or nothing after
    // the wait before the next try.
    std::optional<Error> again(smtp::Outcome outcome, std::string message, smtp::Tries& tries);
    bool waitForPace();
    // Counts a try that ended into the pacing window.
    void tryEnded();
    std::chrono::milliseconds backoff(int retry);
    // Waits, told to the watch when `why` is set, in slices the watch's stop
    // can end; false when it did.
    bool pause(std::chrono::milliseconds wait, const std::string& why);
};

}  // namespace tessaro::mail
