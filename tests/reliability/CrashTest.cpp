#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "Child.h"
#include "Figures.h"
#include "Workspace.h"

namespace tessaro::reliability {
namespace {

namespace fs = std::filesystem;

// The processing run SIGKILLed at points spread over its whole length (a
// seeded generator, so a failure can be replayed) leaves nothing half-made:
// each audit must find no problem, and a run started afterwards finishes
// every value (the lock died with the process). A point is a file the run
// makes, its log or a value's PDF or message landing under its final name,
// and the kill follows the moment that file appears: where it lands depends
// on how far the run got, not on how fast the machine is: the run's calls
// that could make a file wait for the test to let them go on, so the kill
// comes before any other file is made. Every other try kills the run at
// its n-th such call instead, a moment between those files.
TEST(KilledRun, LeavesNoPartialOutputAndTheNextRunCompletes) {
    const int tries = envNumber("TESSARO_RELIABILITY_KILLS", 24);
    const auto seed =
        static_cast<std::mt19937::result_type>(envNumber("TESSARO_RELIABILITY_SEED", 20261218));
    testing::TempDir inputs;
    const Statements document = writeStatements(inputs / "statements.pdf", 80, 6);

    // Undisturbed runs first: each makes every file a kill can wait for, and
    // the shorter of two gives the figures their time.
    double runSeconds = 1e9;
    long runRssKb = 0;
    // The calls that could make a file an undisturbed run makes (-1 when the
    // kernel cannot hold them).
    int fileCalls = -1;
    for (int calibration = 0; calibration < 2; ++calibration) {
        Workspace space;
        ChildCommand undisturbed = space.processSpec(document.file);
        undisturbed.countFileCalls = true;
        const ChildResult full = runChild(undisturbed);
        fileCalls = calibration == 0 ? full.heldCalls : std::min(fileCalls, full.heldCalls);
        ASSERT_EQ(full.exitStatus, 0) << full.err;
        const Audit found = audit(space, document);
        ASSERT_TRUE(found.problems.empty()) << describe(found);
        ASSERT_EQ(found.completeValues.size(), document.values.size());
        ASSERT_EQ(found.mailedValues.size(), document.values.size());
        runSeconds = std::min(runSeconds, full.seconds);
        runRssKb = std::max(runRssKb, full.peakRssKb);
    }

    // Point 0 is the log; then each value's PDF and its message.
    auto fileAt = [&](const Workspace& space, int point) {
        if (point == 0) {
            return space.log();
        }
        const std::string& value = document.values[static_cast<size_t>((point - 1) / 2)];
        return point % 2 == 1 ? space.outputOf(value) : space.messageOf(value);
    };
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> point(0, 2 * static_cast<int>(document.values.size()));
    int survived = 0;
    int lost = 0;
    int killedMidRun = 0;
    int temporaries = 0;
    std::string exampleTemporary;
    // Every other try, when the kernel holds the run's file-making calls,
    // kills the run at its n-th such call (a temporary file, the ledger's,
    // a final name): the moments between the files the points name.
    std::uniform_int_distribution<int> call(1, std::max(1, fileCalls - 1));
    int missed = 0;
    int atCalls = 0;
    for (int t = 0; t < tries; ++t) {
        const bool byCall = fileCalls > 1 && t % 2 == 1;
        const int killPoint = byCall ? call(random) : point(random);
        // A kill that came after the run had ended by itself (the watcher
        // woke late on a busy machine) tested nothing: the point is tried
        // again on a fresh folder, a few times.
        std::unique_ptr<Workspace> fresh;
        ChildResult killed;
        std::string at;
        for (int attempt = 0; attempt < 4; ++attempt) {
            fresh = std::make_unique<Workspace>();
            ChildCommand command = fresh->processSpec(document.file);
            if (byCall) {
                command.killAtCall = killPoint;
                at = "try " + std::to_string(t) + ", killed at file-making call " +
                     std::to_string(killPoint) + " of " + std::to_string(fileCalls);
            } else {
                command.killWhenMade = fileAt(*fresh, killPoint);
                at = "try " + std::to_string(t) + ", killed on " +
                     command.killWhenMade->filename().string();
            }
            killed = runChild(command);
            if (killed.killedAsAsked || !killed.madeKillFile) {
                break;
            }
            ++missed;
        }
        const Workspace& space = *fresh;
        atCalls += byCall ? 1 : 0;
        EXPECT_TRUE(killed.madeKillFile) << at << ": the run ended without making it\n"
                                         << killed.err;
        killedMidRun += killed.killedAsAsked ? 1 : 0;

        const Audit found = audit(space, document);
        EXPECT_TRUE(found.problems.empty()) << at << ": " << describe(found);
        temporaries += static_cast<int>(found.temporaryFiles.size());
        if (exampleTemporary.empty() && !found.temporaryFiles.empty()) {
            exampleTemporary = found.temporaryFiles.front();
        }
        lost += static_cast<int>(found.problems.size());

        // The next run over the same folder is not locked out and completes
        // every value, replacing whatever the killed run had made.
        const ChildResult again = runChild(space.processSpec(document.file));
        EXPECT_EQ(again.exitStatus, 0) << "rerun of " << at << "\n" << again.err;
        const Audit after = audit(space, document);
        EXPECT_TRUE(after.problems.empty()) << "rerun of " << at << ": " << describe(after);
        EXPECT_EQ(after.completeValues.size(), document.values.size()) << "rerun of " << at;
        lost += static_cast<int>(after.problems.size());
        if (found.problems.empty() && after.problems.empty() && again.exitStatus == 0) {
            ++survived;
        }
    }
    EXPECT_GT(killedMidRun, tries / 3) << "most kills should land inside the run";
    recordFigure({"crash", "SIGKILL during process", tries, survived, lost, runSeconds, runRssKb,
                  std::to_string(killedMidRun) + " killed mid-run (" + std::to_string(atCalls) +
                      " at one of the run's " + std::to_string(fileCalls) + " file-making calls; " +
                      std::to_string(missed) + " kills after the end tried again), " +
                      std::to_string(temporaries) + " hidden temporary files left" +
                      (exampleTemporary.empty() ? "" : " (e.g. " + exampleTemporary + ")")});
}

}  // namespace
}  // namespace tessaro::reliability
