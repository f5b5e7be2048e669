// Sends N small messages to an SMTP server, either through one session or
// through a session of its own for every message (one connection each), and
// prints the seconds it took.
// usage: tessaro-bench-mail session|each SERVER CLIENT USER PASSWORD COUNT
// CLIENT becomes the EHLO name, by which the test servers count.
#include <chrono>
#include <cstdio>
#include <string>

#include "mail/Smtp.h"

using namespace tessaro;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: tessaro-bench-mail session|each SERVER CLIENT USER PASSWORD COUNT\n");
        return 64;
    }
    const std::string mode = argv[1];
    auto server = mail::parseMailServer(argv[2]);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message.c_str());
        return 64;
    }
    server->url += std::string("/") + argv[3];
    const mail::SmtpAccount account{argv[4], argv[5], "", false};
    const int count = std::stoi(argv[6]);
    mail::SmtpPolicy policy;
    policy.retryWait = std::chrono::milliseconds(100);

    const auto start = std::chrono::steady_clock::now();
    mail::SmtpSession shared(*server, account, policy);
    for (int i = 0; i < count; ++i) {
        const std::string recipient = "bench-" + std::to_string(i) + "@example.test";
        mail::SmtpEnvelope envelope{"office@example.test", {recipient},
                                    "From: office@example.test\nTo: " + recipient +
                                        "\nSubject: Statement " + std::to_string(i) +
                                        "\n\nPlease find your statement attached.\n"};
        auto sent = mode == "each" ? mail::SmtpSession(*server, account, policy).send(envelope)
                                   : shared.send(envelope);
        if (!sent) {
            std::fprintf(stderr, "message %d: %s\n", i, sent.error().message.c_str());
            return 1;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.2f\n", took.count());
    return 0;
}
