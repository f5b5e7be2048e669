// Fills a working folder's delivery ledger with the history of earlier runs,
// for the ledger row of the benchmark:
//   tessaro-bench-ledger seed HOME ROWS
// ROWS recipient rows of other documents, in runs of 200 recipients each,
// every one sent.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "burst/Record.h"
#include "burst/Ledger.h"

namespace {

using namespace tessaro;

constexpr int kPerRun = 200;

// Each run goes through beginRun, beginBatch, add, commitBatch and endRun in that order. With 450
// rows the runs hold 200, 200 and 50 entries; a failed open, beginRun, add or commitBatch ends the
// seeding with status 1.
int seed(const std::filesystem::path& home, int rows) {
    Result<burst::Ledger> ledger = burst::Ledger::open(home, Durability::Later);
    if (!ledger) {
        std::cerr << ledger.error().message << '\n';
        return 1;
    }
    // The history starts 365 days back and moves on ten minutes a run, so it takes 52560 runs, or
    // 10512000 rows, to reach the present.
    auto when = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    // The inner loop advances done, so only run is stepped here. As done is below rows on entry,
    // no run is left without entries.
    for (int done = 0, run = 0; done < rows; ++run) {
        burst::LedgerRun past;
        past.kind = std::string(burst::runkind::kProcess);
        past.mode = "automatic";
        past.document = "/srv/statements/" + std::to_string(run) + ".pdf";
        // Hashes a short text, not a file: the document named above needn't exist, yet each run
        // has its own hash.
        past.sha256 = burst::sha256Of("document " + std::to_string(run));
        past.channel = "SMTP";
        past.subject = "Statement";
        if (Result<void> begun = ledger->beginRun(past, when); !begun) {
            std::cerr << begun.error().message << '\n';
            return 1;
        }
        when += std::chrono::minutes(10);
        (void)ledger->beginBatch();
        std::vector<burst::LedgerEntry> entries;
        for (int k = 0; k < kPerRun && done < rows; ++k, ++done) {
            burst::LedgerEntry entry;
            // The id is read after beginRun because nothing here sets it.
            entry.run = past.id;
            entry.position = k;
            entry.documentSha256 = past.sha256;
            // The same customers come back in every run; the run and the document hash tell their
            // rows apart.
            entry.value = "customer" + std::to_string(k) + "@example.org";
            entry.addresses = entry.value;
            entry.fileName = "customer" + std::to_string(k) + "@exampleorg.pdf";
            entry.pages = 3;
            // The dot keeps the two numbers apart, so run 1 with k 11 differs from run 11 with k
            // 1.
            entry.messageId = std::to_string(run) + "." + std::to_string(k) + "@example.org";
            entry.channel = "SMTP";
            entry.state = std::string(burst::state::kSent);
            entry.attempts = 1;
            entry.reply = "250 2.0.0 Ok: queued";
            entries.push_back(std::move(entry));
        }
        if (Result<void> added = ledger->add(entries); !added) {
            std::cerr << added.error().message << '\n';
            return 1;
        }
        if (Result<void> committed = ledger->commitBatch(); !committed) {
            std::cerr << committed.error().message << '\n';
            return 1;
        }
        (void)ledger->endRun(past, true, std::to_string(kPerRun) + " sent", when);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The size is tested first, so args[2] exists when it is converted; text that isn't a number
    // counts as 0 and leads to the usage message.
    if (args.size() == 3 && args[0] == "seed" && std::atoi(args[2].c_str()) > 0) {
        return seed(args[1], std::atoi(args[2].c_str()));
    }
    std::cerr << "usage: tessaro-bench-ledger seed HOME ROWS\n";
    return 64;
}
