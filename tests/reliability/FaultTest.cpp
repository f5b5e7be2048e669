#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "Child.h"
#include "Figures.h"
#include "Workspace.h"
#include "burst/FileStem.h"

namespace tessaro::reliability {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

bool isRoot() {
    return ::geteuid() == 0;
}

// A small tmpfs mounted over a folder for the length of a test (root only).
class TmpfsMount {
  public:
    TmpfsMount(fs::path at, std::size_t bytes) : m_at(std::move(at)) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        m_mounted = ::mount("tessaro-test", m_at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TmpfsMount() {
        if (m_mounted) {
            ::umount2(m_at.c_str(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return m_mounted; }

  private:
    fs::path m_at;
    bool m_mounted = false;
};

// Whether the child is still running, without reaping it.
bool stillRunning(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Polls until the folder holds a file with the extension (not a hidden
// temporary one) or the child has ended; true when the file came first.
bool waitForFile(const fs::path& folder, const std::string& extension, pid_t child) {
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < giveUp && stillRunning(child)) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (name[0] != '.' && entry.path().extension() == extension && name != "header.pdf") {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return false;
}

struct Started {
    pid_t pid;
    Clock::time_point at;
    fs::path out;
    fs::path err;
};

Started start(const ChildCommand& command, const fs::path& scratch, const std::string& name) {
    Started s{0, Clock::now(), scratch / (name + ".out"), scratch / (name + ".err")};
    s.pid = startChild(command, s.out, s.err);
    return s;
}

ChildResult finish(const Started& s, const ChildCommand& command) {
    return waitChild(s.pid, command, s.out, s.err, s.at);
}

// What must hold after a run that hit a fault: it ended by itself with exit
// status 1 (some values failed, the run went on), nothing lost or corrupted,
// each failed value named in a message with the cause, and no value mailed
// without its whole PDF.
void expectCleanFailure(const std::string& name, const ChildResult& result, const Audit& found,
                        const Statements& document, const std::string& cause, int& lost) {
    EXPECT_EQ(result.signal, 0) << name << "\n" << result.err;
    EXPECT_EQ(result.exitStatus, 1) << name << "\n" << result.err;
    EXPECT_TRUE(found.problems.empty()) << name << ": " << describe(found);
    lost += static_cast<int>(found.problems.size());
    EXPECT_NE(result.err.find(cause), std::string::npos) << name << "\n" << result.err;
    EXPECT_FALSE(found.completeValues.empty()) << name << ": nothing was saved before the fault";
    int unmailed = 0;
    for (const std::string& value : document.values) {
        if (found.mailedValues.count(value) == 0) {
            ++unmailed;
            // The value that was not mailed is named in a message.
            EXPECT_NE(result.err.find(value), std::string::npos)
                << name << ": " << value << " failed without a word\n"
                << result.err;
        }
    }
    EXPECT_GT(unmailed, 0) << name << ": the fault never hit";
}

// Pages per recipient from 1 to 41, so the outputs range from about 1 KB to
// 16 KB and their messages from about 2 KB to 22 KB.
int variedPages(int r) {
    return 1 + (r % 5) * 10;
}

// Pages per recipient from 1 to 321: outputs from about 1 KB to 100 KB, so a
// file size limit above what the working folder's ledger needs (about 40 KB
// for a run of twenty) still stops the largest.
int largePages(int r) {
    return 1 + (r % 5) * 80;
}

TEST(DiskFull, FileSizeLimitFailsTheValuesThatDoNotFit) {
    Workspace space;
    const Statements document = writeStatements(space.root() / "varied.pdf", 20, largePages);
    ChildCommand command = space.processSpec(document.file);
    command.fileSize = 60000;
    const ChildResult result = runChild(command);
    const Audit found = audit(space, document);
    int lost = 0;
    expectCleanFailure("file size limit", result, found, document, "File too large", lost);
    // Outputs well under the limit (up to 81 pages, about 25 KB) are whole;
    // those well over it (321 pages, about 100 KB) are not there at all.
    for (size_t r = 0; r < document.values.size(); ++r) {
        const int pages = largePages(static_cast<int>(r));
        const bool whole = found.completeValues.count(document.values[r]) > 0;
        if (pages <= 81) {
            EXPECT_TRUE(whole) << document.values[r];
        } else if (pages >= 321) {
            EXPECT_FALSE(whole) << document.values[r];
        }
    }
    recordFigure({"faults", "disk full (RLIMIT_FSIZE)", 1, found.problems.empty() ? 1 : 0, lost,
                  result.seconds, result.peakRssKb,
                  std::to_string(found.completeValues.size()) + " saved, " +
                      std::to_string(found.mailedValues.size()) + " mailed of " +
                      std::to_string(document.values.size())});
}

TEST(DiskFull, FullFileSystemFailsTheLaterValuesAndTheRunGoesOn) {
    if (!isRoot()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root; the RLIMIT_FSIZE case covers this";
    }
    Workspace space;
    const Statements document = writeStatements(space.root() / "varied.pdf", 40, variedPages);
    // Room for the ledger (about 40 KB with its log) and a few outputs.
    TmpfsMount small(space.home(), 192 * 1024);
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    space.writeHomeFiles();
    const ChildResult result = runChild(space.processSpec(document.file));
    const Audit found = audit(space, document);
    int lost = 0;
    expectCleanFailure("full tmpfs", result, found, document, "No space left on device", lost);
    recordFigure({"faults", "disk full (192 KB tmpfs)", 1, found.problems.empty() ? 1 : 0, lost,
                  result.seconds, result.peakRssKb,
                  std::to_string(found.completeValues.size()) + " saved, " +
                      std::to_string(found.mailedValues.size()) + " mailed of " +
                      std::to_string(document.values.size())});
}

// The log's folder fills up during the run: the run stops cleanly (exit 2)
// after the value whose log line failed, with everything made so far whole.
TEST(DiskFull, FullLogFolderStopsTheRunCleanly) {
    if (!isRoot()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    Workspace space;
    const Statements document = writeStatements(space.root() / "statements.pdf", 150, 1);
    TmpfsMount small(space.runFolder(), 4096);
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const ChildResult result = runChild(space.processSpec(document.file));
    const Audit found = audit(space, document);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
    EXPECT_TRUE(found.problems.empty()) << describe(found);
    EXPECT_FALSE(found.completeValues.empty());
    EXPECT_LT(found.completeValues.size(), document.values.size()) << "the log never filled up";
    EXPECT_EQ(found.mailedValues, found.completeValues);
    recordFigure({"faults", "log folder full (4 KB tmpfs)", 1, found.problems.empty() ? 1 : 0,
                  static_cast<int>(found.problems.size()), result.seconds, result.peakRssKb,
                  "stopped after " + std::to_string(found.completeValues.size()) + " of " +
                      std::to_string(document.values.size()) + ", exit " +
                      std::to_string(result.exitStatus)});
}

// A folder of the run turns read-only while it runs, by chmod, with the run as
// a user that chmod binds (nobody when the suite runs as root). A read-only
// remount cannot stand in: Linux refuses it (EBUSY) while the run holds its
// lock file open for writing.
struct ReadOnlyCase {
    std::string name;
    bool outbox;  // the outbox turns read-only, else the working folder
    std::string cause;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadOnlyDuringRun : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyDuringRun, FailsTheLaterValuesCleanly) {
    const ReadOnlyCase& c = GetParam();
    Workspace space;
    const Statements document = writeStatements(space.root() / "statements.pdf", 150, 3);
    const fs::path folder = c.outbox ? space.outbox() : space.home();
    ChildCommand command = space.processSpec(document.file);
    if (isRoot()) {
        space.giveTo(kNobody, kNogroup);
        command.credentials = std::make_pair(kNobody, kNogroup);
    }
    const Started run = start(command, space.root(), "run");
    const bool inTime = waitForFile(folder, c.outbox ? ".eml" : ".pdf", run.pid);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    const bool turnedDuringRun = inTime && stillRunning(run.pid);
    const ChildResult result = finish(run, command);
    ASSERT_TRUE(turnedDuringRun) << c.name << ": the run ended before the folder turned";
    const Audit found = audit(space, document);
    int lost = 0;
    expectCleanFailure(c.name, result, found, document, c.cause, lost);
    recordFigure({"faults", c.name, 1, found.problems.empty() ? 1 : 0, lost, result.seconds,
                  result.peakRssKb,
                  std::to_string(found.completeValues.size()) + " saved, " +
                      std::to_string(found.mailedValues.size()) + " mailed of " +
                      std::to_string(document.values.size())});
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ReadOnlyDuringRun,
    ::testing::Values(ReadOnlyCase{"working folder turns read-only", false, "Permission denied"},
                      ReadOnlyCase{"outbox turns read-only", true, "Permission denied"}),
    [](const auto& param) {
        std::string name = param.param.name;
        for (char& ch : name) {
            if (ch == ' ' || ch == '-') {
                ch = '_';
            }
        }
        return name;
    });

// Two runs on one working folder at once: the second is refused with a clear
// message and changes nothing; the first finishes every value untouched.
TEST(SecondRun, IsRefusedAndChangesNothing) {
    Workspace space;
    const Statements first = writeStatements(space.root() / "first.pdf", 300, 2);
    const Statements second = writeStatements(space.root() / "second.pdf", 5, 2, "other.example");
    const fs::path otherOutbox = space.root() / "outbox2";
    fs::create_directories(otherOutbox);

    const ChildCommand firstSpec = space.processSpec(first.file);
    const Started run = start(firstSpec, space.root(), "first");
    ASSERT_TRUE(waitForFile(space.home(), ".pdf", run.pid)) << "the first run made nothing";

    ChildCommand secondSpec = space.processSpec(second.file);
    secondSpec.argv.back() = otherOutbox.string();
    const std::string logBefore = testing::readFile(space.log());
    const ChildResult refused = runChild(secondSpec);
    const bool overlapped = stillRunning(run.pid);
    const ChildResult done = finish(run, firstSpec);

    ASSERT_TRUE(overlapped) << "the first run ended before the second was refused";
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_NE(refused.err.find("Another Tessaro run is processing in " + space.home().string()),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(fs::is_empty(otherOutbox));
    EXPECT_EQ(done.exitStatus, 0) << done.err;
    // The first run's log goes on from where it was: the second did not
    // replace it.
    EXPECT_EQ(testing::readFile(space.log()).compare(0, logBefore.size(), logBefore), 0);
    const Audit found = audit(space, first);  // a file of the second would be unexpected
    EXPECT_TRUE(found.problems.empty()) << describe(found);
    EXPECT_EQ(found.completeValues.size(), first.values.size());
    EXPECT_EQ(found.mailedValues.size(), first.values.size());

    // Once the first has ended, the same second run goes through.
    const ChildResult later = runChild(secondSpec);
    EXPECT_EQ(later.exitStatus, 0) << later.err;
    EXPECT_EQ(static_cast<size_t>(
                  std::distance(fs::directory_iterator(otherOutbox), fs::directory_iterator())),
              second.values.size());
    const bool ok = refused.exitStatus == 2 && found.problems.empty() && later.exitStatus == 0;
    recordFigure({"faults", "second run on a busy folder", 1, ok ? 1 : 0,
                  static_cast<int>(found.problems.size()), refused.seconds, refused.peakRssKb,
                  "refused with exit 2"});
}

}  // namespace
}  // namespace tessaro::reliability
