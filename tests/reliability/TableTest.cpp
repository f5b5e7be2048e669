/*
 * Runs the reliability-table script as a child process against made-up result files and checks its
 * exit code and its printed text. Each case writes its four input files into a fresh temporary
 * folder, and table() passes their paths and three exit statuses to the script and returns what
 * came out. The cases share nothing but the two sample rows, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace tessaro::reliability {
namespace {

struct TableRun {
    // Stays -1 when the pipe cannot be opened or the script does not exit normally, so neither can
    // pass for an expected 0 or 1.
    int status = -1;
    std::string text;
};

// Runs scripts/reliability-table over the files of `dir`.
TableRun table(const testing::TempDir& dir, int suiteStatus, int fuzzStatus, int replayStatus) {
    // The quotes keep a path with blanks one argument for the shell, and 2>&1 puts error output
    // into the text that the checks search.
    const std::string command = std::string(TESSARO_SOURCE_DIR) + "/scripts/reliability-table '" +
                                (dir / "figures.tsv").string() + "' '" +
                                (dir / "suite.log").string() + "' " + std::to_string(suiteStatus) +
                                " '" + (dir / "summary.tsv").string() + "' " +
                                std::to_string(fuzzStatus) + " '" + (dir / "replay.log").string() +
                                "' " + std::to_string(replayStatus) + " 2>&1";
    TableRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    // Read to the end before pclose, so that the script can write all its output however long it
    // is.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.text.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The table fails (exit 1) on anything lost, on a case that did not survive
// or failed before it recorded its figures, on a fuzz target that found a
// crash or did not run and on a replay that failed; it passes only when all
// is well, and each failure shows as a row.
TEST(ReliabilityTable, FailsOnAnyLossCrashFailedCaseOrFailedReplay) {
    // In a figures row the fourth field is 0 for a case that did not survive, and the fifth counts
    // the files lost.
    const std::string good = "resources\tflate-bomb\t1\t1\t0\t0.50\t30\tprocess 300 KB\n";
    const std::string fuzzed = "fuzz_pdf\t30\t0\t12000\n";
    struct Case {
        std::string name;
        std::string figures;
        std::string suiteLog;
        int suiteStatus;
        std::string summary;
        int fuzzStatus;
        int replayStatus;
        int expected;
        std::string shows;
    };
    // The failing rows depart from "clean" in the input they are named after. An empty fuzz
    // summary must fail even though the fuzz status is 0.
    const std::vector<Case> cases = {
        {"clean", good, "", 0, fuzzed, 0, 0, 0, "no input crashes"},
        {"lost", "crash\tSIGKILL during process\t20\t20\t3\t0.3\t40\t\n", "", 0, fuzzed, 0, 0, 1,
         "files lost or corrupted 3"},
        {"not-survived", "resources\tq-nesting\t1\t0\t0\t9.1\t50\t\n", "", 0, fuzzed, 0, 0, 1,
         "q-nesting"},
        {"failed-case", good,
         "[  FAILED  ] KilledSmtpRun.LedgerMatchesTheServer (12 ms)\n"
         "[  FAILED  ] KilledSmtpRun.LedgerMatchesTheServer\n",
         1, fuzzed, 0, 0, 1, "KilledSmtpRun.LedgerMatchesTheServer"},
        {"suite-crashed", "", "", 134, fuzzed, 0, 0, 1, "exit 134 before its cases reported"},
        {"fuzz-crash", good, "", 0, "fuzz_pdf\t30\t1\t800\n", 0, 0, 1, "1 new crashes in 30 s"},
        {"fuzz-did-not-run", good, "", 0, "", 0, 0, 1, "reliability: FAILED"},
        {"fuzz-script-failed", good, "", 0, fuzzed, 2, 0, 1, "reliability: FAILED"},
        {"replay-failed", good, "", 0, fuzzed, 0, 1, 1, "FAILED, see"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::writeFile(dir / "figures.tsv", c.figures);
        testing::writeFile(dir / "suite.log", c.suiteLog);
        testing::writeFile(dir / "summary.tsv", c.summary);
        testing::writeFile(dir / "replay.log", "");
        const TableRun run = table(dir, c.suiteStatus, c.fuzzStatus, c.replayStatus);
        EXPECT_EQ(run.status, c.expected) << run.text;
        EXPECT_NE(run.text.find(c.shows), std::string::npos) << run.text;
        // Checked both ways: the failure line must appear when exit 1 is expected and must be
        // absent from the clean table.
        EXPECT_EQ(run.text.find("reliability: FAILED") != std::string::npos, c.expected != 0)
            << run.text;
    }
}

}  // namespace
}  // namespace tessaro::reliability
