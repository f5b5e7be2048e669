// Sends N small messages through one SMTP session paced at RATE a minute
// (the session's [SMTP] Rate), against a server that takes only so many a
// minute, and prints the seconds it took and how many messages failed.
// usage: tessaro-bench-relay SERVER CLIENT USER PASSWORD COUNT RATE
// CLIENT becomes the EHLO name, by which the test servers count.
#include <chrono>
#include <cstdio>
#include <string>

#include "mail/Smtp.h"

using namespace tessaro;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: tessaro-bench-relay SERVER CLIENT USER PASSWORD COUNT RATE\n");
        return 64;
    }
    auto server = mail::parseMailServer(argv[1]);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message.c_str());
        return 64;
    }
    auto named = mail::withHelo(*server, argv[2]);
    if (!named) {
        std::fprintf(stderr, "%s\n", named.error().message.c_str());
        return 64;
    }
    const mail::SmtpAccount account{argv[3], argv[4], "", false};
    const int count = std::stoi(argv[5]);
    mail::SmtpPolicy policy;
    policy.ratePerMinute = std::stod(argv[6]);

    const auto start = std::chrono::steady_clock::now();
    mail::SmtpSession session(*named, account, policy);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const std::string recipient = "relay-" + std::to_string(i) + "@example.test";
        mail::SmtpEnvelope envelope{"office@example.test",
                                    {recipient},
                                    "From: office@example.test\nTo: " + recipient +
                                        "\nSubject: Statement " + std::to_string(i) +
                                        "\n\nPlease find your statement attached.\n"};
        if (auto sent = session.send(envelope); !sent) {
            std::fprintf(stderr, "message %d: %s\n", i, sent.error().message.c_str());
            ++failed;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.2f %d\n", took.count(), failed);
    return 0;
}
