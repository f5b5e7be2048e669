/*
 * Presents a local sendmail program as a mail session with MAPI result codes. logon checks that
 * the program can be run and sets a flag, which name resolving, sending and logoff require; no
 * process stays open between calls. sendMail checks and composes a delivery, then passes it to
 * sendComposed, which runs the program once for all recipients and turns the way it ended into a
 * code. The session also keeps the text of the last failure and whether it was a refused
 * recipient.
 */
#include "mail/MapiSession.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "mail/Message.h"

namespace tessaro::mail {

namespace {

// The program's output for a message box: trailing line ends dropped, the
// remaining line ends shown as CR.
std::string boxLines(const std::string& output) {
    std::string out;
    // Finds the last character worth showing; output of nothing but blanks gives an empty text,
    // which sendComposed relies on to end its sentence with a full stop.
    size_t end = output.find_last_not_of(" \r\n\t");
    if (end == std::string::npos) {
        return out;
    }
    for (size_t i = 0; i <= end; ++i) {
        char c = output[i];
        // Drops the CR of a CR LF pair, since the LF itself becomes a CR next; "a\r\nb\n" ends up
        // as "a\rb" and not with a double line end.
        if (c == '\r' && i + 1 <= end && output[i + 1] == '\n') {
            continue;
        }
        out += c == '\n' ? '\r' : c;
    }
    return out;
}

std::string limitText(std::chrono::milliseconds limit) {
    // 60000 ms reads "60 seconds", but 1500 ms stays "1500 milliseconds" so that nothing is
    // rounded away.
    if (limit.count() % 1000 == 0) {
        return std::to_string(limit.count() / 1000) + " seconds";
    }
    return std::to_string(limit.count()) + " milliseconds";
}

// Whether a sendmail program that failed refused a recipient: an SMTP reply
// with an addressing status (4.1.x or 5.1.x) in what it printed, or, when it
// printed no enhanced code, msmtp's "recipient address ... not accepted" or
// the exit status EX_NOUSER (67). Any other enhanced code (a rate limit
// 4.7.x at RCPT, say) is about the sender or the server, not the address.
bool refusesRecipient(const ProcessResult& run) {
    constexpr int kExitNoUser = 67;
    static const std::regex enhanced(R"(\b[45][0-9][0-9][ -]+[45]\.([0-9]{1,3})\.[0-9]{1,3}\b)");
    std::smatch found;
    // The first enhanced code found decides alone, whatever the exit status: "550 5.1.1" captures
    // "1" and is a refused recipient, "451 4.7.1" captures "7" and is not.
    if (std::regex_search(run.output, found, enhanced)) {
        return found[1].str() == "1";
    }
    static const std::regex msmtp(R"(recipient address .* not accepted)");
    return run.exitStatus == kExitNoUser || std::regex_search(run.output, msmtp);
}

}  // namespace

MapiSession::MapiSession(SendmailTransport transport, std::chrono::system_clock::time_point date)
    : m_transport(std::move(transport)), m_date(date) {}

// Returns the code so that a caller can record and return in one statement. Clearing the flag
// keeps a recipient refused in an earlier send from being blamed for a later, unrelated failure.
unsigned long MapiSession::failure(unsigned long code, std::string description) {
    m_description = std::move(description);
    m_recipientRefused = false;
    return code;
}

unsigned long MapiSession::logon() {
    const std::filesystem::path& program = m_transport.program;
    std::error_code error;
    // Tested first, so that a settings problem is reported as itself and not as a missing program.
    if (!m_transport.settingsError.empty()) {
        return failure(kMapiLoginFailure, m_transport.settingsError);
    }
    if (program.empty()) {
        return failure(kMapiLoginFailure,
                       "No sendmail program is set ([MailClient] Sendmail is empty).");
    }
    // A directory can pass the X_OK test, hence the check for a regular file; the overload with an
    // error code gives false instead of throwing when the path cannot be examined.
    if (!std::filesystem::is_regular_file(program, error) || ::access(program.c_str(), X_OK) != 0) {
        return failure(kMapiLoginFailure, "The sendmail program " + program.string() +
                                              " does not exist or is not executable.");
    }
    m_signedOn = true;
    return kMapiSuccess;
}

unsigned long MapiSession::resolveName(const std::string& name, std::string& address) {
    if (!m_signedOn) {
        return failure(kMapiInvalidSession, "No mail session is open.");
    }
    // There is no address book: an accepted name is its own address, and on failure the caller's
    // address is left untouched.
    if (auto ok = checkRecipientAddress(name); !ok) {
        return failure(kMapiUnknownRecipient, ok.error().message);
    }
    address = name;
    return kMapiSuccess;
}

unsigned long MapiSession::sendMail(const Delivery& delivery) {
    if (!m_signedOn) {
        return failure(kMapiInvalidSession, "No mail session is open.");
    }
    if (auto ok = checkDeliveryAddresses(delivery); !ok) {
        return failure(kMapiUnknownRecipient, ok.error().message);
    }
    const std::filesystem::path& file = delivery.attachment.path;
    // Opening the file before composing gives an unreadable attachment its own result code; a
    // failure in composing is reported only as the general one.
    if (std::ifstream probe(file, std::ios::binary); !probe) {
        return failure(kMapiAttachmentNotFound, "The attachment " + file.string() +
                                                    " cannot be read: " + std::strerror(errno));
    }
    auto composed = composeMessage(delivery, m_transport.from, m_date);
    if (!composed) {
        return failure(kMapiFailure, composed.error().message);
    }
    // The flat list includes the blind copies, which reach the program as arguments.
    return sendComposed(delivery.recipients(), composed.value());
}

unsigned long MapiSession::sendComposed(const std::vector<std::string>& addresses,
                                        const std::string& composed) {
    if (!m_signedOn) {
        return failure(kMapiInvalidSession, "No mail session is open.");
    }
    if (addresses.empty()) {
        return failure(kMapiUnknownRecipient, "The message has no recipient.");
    }
    // Repeated here because sendComposed can also be called directly. One bad address stops the
    // whole message before the program is started, so no recipient gets it.
    for (const std::string& address : addresses) {
        if (auto ok = checkRecipientAddress(address); !ok) {
            return failure(kMapiUnknownRecipient, ok.error().message);
        }
    }
    // The -i option keeps a line holding a single dot from being taken as the end of the message.
    const std::string program = m_transport.program.string();
    // Each address is an argument of its own after "--": no shell reads it,
    // and none can pass for an option.
    std::vector<std::string> argv = {program, "-i"};
    // The setting may be a From text such as "Name <a@b>", while -f needs the bare address. With
    // no sender set, -f is left out and the program chooses the envelope sender.
    if (!m_transport.from.empty()) {
        Result<std::string> sender = senderAddress(m_transport.from);
        if (!sender) {
            return failure(kMapiFailure, sender.error().message + " Check [SMTP] from.");
        }
        argv.push_back("-f");
        argv.push_back(sender.value());
    }
    argv.push_back("--");
    // An address named in both To and Cc is passed once.
    for (const std::string& address : uniqueAddresses(addresses)) {
        argv.push_back(address);
    }
    ProcessResult run = m_transport.runner(argv, composed, m_transport.limit);
    std::string output = boxLines(run.output);
    // Closes each failure sentence below: a full stop when the program printed nothing, otherwise
    // a colon and its output on a new line.
    std::string detail = output.empty() ? std::string(".") : ":\r" + output;
    // The order matters: an exit status means something only for a program that started, was not
    // stopped at the limit and was not ended by a signal.
    if (!run.started) {
        return failure(kMapiFailure,
                       "The sendmail program " + program + " could not be started" + detail);
    }
    if (run.timedOut) {
        return failure(kMapiFailure, "The sendmail program " + program + " gave no answer within " +
                                         limitText(m_transport.limit) + " and was stopped" +
                                         detail);
    }
    if (run.signaled) {
        return failure(kMapiFailure, "The sendmail program " + program + " was ended by signal " +
                                         std::to_string(run.signal) + " (" + strsignal(run.signal) +
                                         ")" + detail);
    }
    if (run.exitStatus != 0) {
        // failure() resets the recipient flag, so the flag can be set only after this call.
        const unsigned long refused = failure(
            kMapiFailure, "The sendmail program " + program + " refused the message (exit status " +
                              std::to_string(run.exitStatus) + ")" + detail);
        m_recipientRefused = refusesRecipient(run);
        return refused;
    }
    // Exit status 0 alone is not success: a program that stopped reading early may have accepted a
    // message that was cut short.
    if (!run.readAllInput) {
        return failure(kMapiFailure, "The sendmail program " + program +
                                         " ended without reading the whole message (it took " +
                                         std::to_string(run.inputRead) + " of " +
                                         std::to_string(composed.size()) + " bytes)" + detail);
    }
    // Removes what an earlier failure left behind. logon, resolveName and logoff do not do this
    // when they succeed, so an old text can outlast them.
    m_description.clear();
    m_recipientRefused = false;
    return kMapiSuccess;
}

unsigned long MapiSession::logoff() {
    if (!m_signedOn) {
        return failure(kMapiInvalidSession,
                       "Invalid session: the mail session was never opened, so it cannot be "
                       "signed off.");
    }
    // A second logoff in a row therefore fails as an invalid session, while a new logon opens the
    // session again.
    m_signedOn = false;
    return kMapiSuccess;
}

}  // namespace tessaro::mail
