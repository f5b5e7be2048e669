#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Child.h"
#include "Figures.h"
#include "Workspace.h"
#include "burst/Ledger.h"

namespace tessaro::reliability {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// The test SMTP server of tests/reliability/hold_smtp.py, started for one try
// in its own folder and ended with it; with holdAt > 0 it never answers the
// holdAt-th message it takes.
class HoldServer {
  public:
    HoldServer(const fs::path& folder, int holdAt) : m_folder(folder) {
        fs::create_directories(folder);
        const std::string script =
            std::string(TESSARO_SOURCE_DIR) + "/tests/reliability/hold_smtp.py";
        m_pid = ::fork();
        const std::string log = (folder / "server.log").string();
        if (m_pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            const std::string hold = std::to_string(holdAt);
            ::execl(kPython, kPython, script.c_str(), folder.c_str(), hold.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int wait = 0; wait < 300 && m_port == 0; ++wait) {
            std::error_code ec;
            if (fs::exists(folder / "port", ec)) {
                m_port = std::stoi(testing::readFile(folder / "port"));
                break;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~HoldServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    HoldServer(const HoldServer&) = delete;
    HoldServer& operator=(const HoldServer&) = delete;

    int port() const { return m_port; }
    fs::path spool() const { return m_folder / "spool"; }
    // Where the server puts the n-th message it takes.
    fs::path message(int n) const {
        char name[16];
        std::snprintf(name, sizeof name, "%06d.msg", n);
        return spool() / name;
    }

  private:
    fs::path m_folder;
    pid_t m_pid = -1;
    int m_port = 0;
};

bool serverRuns() {
    return std::system((std::string(kPython) + " -c 'import aiosmtpd' 2>/dev/null").c_str()) == 0;
}

// How the ledger's latest run recorded each value.
std::map<std::string, std::string> recordedStates(const Workspace& space, std::string& problem) {
    std::map<std::string, std::string> states;
    Result<burst::Ledger> ledger = burst::Ledger::open(space.home(), Durability::Later);
    if (!ledger) {
        problem = "the ledger does not open: " + ledger.error().message;
        return states;
    }
    const std::vector<burst::LedgerRun> runs = ledger->runs();
    if (runs.empty()) {
        return states;
    }
    for (const burst::LedgerEntry& entry : ledger->entries(runs.back().id)) {
        states[entry.value] = entry.state;
    }
    return states;
}

// What must hold between a killed run's ledger and what the server received:
// a value recorded as sent was received once; one recorded as sending (the
// kill came while its message was out) or in doubt at most once, and there
// is at most one such value; any other value was not received. Returns the
// problems; `inDoubt` gets the value left in doubt, if any.
std::vector<std::string> ledgerAgainstServer(const std::map<std::string, std::string>& states,
                                             const std::map<std::string, int>& received,
                                             const std::vector<std::string>& values,
                                             std::string& inDoubt) {
    std::vector<std::string> problems;
    for (const std::string& value : values) {
        const auto found = states.find(value);
        const std::string state = found == states.end() ? "no row" : found->second;
        const auto got = received.find(value);
        const int count = got == received.end() ? 0 : got->second;
        const bool doubt = state == burst::state::kSending || state == burst::state::kInDoubt;
        if (doubt) {
            if (!inDoubt.empty()) {
                problems.push_back("both " + inDoubt + " and " + value + " are in doubt");
            }
            inDoubt = value;
        }
        const bool right = state == burst::state::kSent ? count == 1
                           : doubt                      ? count <= 1
                                                        : count == 0;
        if (!right) {
            problems.push_back(value + " is recorded as \"" + state +
                               "\" and the server received it " + std::to_string(count) + " times");
        }
    }
    return problems;
}

// The values the command's standard error lists on lines of their own
// ("  value: cause").
std::vector<std::string> listedValues(const std::string& err,
                                      const std::vector<std::string>& values) {
    std::vector<std::string> listed;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) != 0) {
            continue;
        }
        for (const std::string& value : values) {
            if (line.find(value) != std::string::npos) {
                listed.push_back(value);
            }
        }
    }
    return listed;
}

// A run mailing through an SMTP server is SIGKILLed at 20 moments: ten times
// when the server has taken the k-th message and holds its reply (the client
// cannot know it went: the moment a message is in doubt), and ten times when
// the run makes a file (its log, a recipient's PDF at its turn). Each time
// the ledger must agree with what the server received, the files must be
// whole, and `process --resume` must complete: every recipient received
// exactly once in the end, except the one in doubt, which is the only one it
// lists and is never received twice.
TEST(KilledSmtpRun, TheLedgerAgreesWithTheServerAndAResumeCompletes) {
    if (!serverRuns()) {
        GTEST_SKIP() << kPython << " has no aiosmtpd (python3-aiosmtpd) for the test server";
    }
    testing::TempDir inputs;
    const Statements document = writeStatements(inputs / "statements.pdf", 10, 2);
    const int recipients = static_cast<int>(document.values.size());
    int tried = 0;
    int survived = 0;
    int lost = 0;
    int killed = 0;
    double longest = 0;
    long peak = 0;
    for (int moment = 0; moment < 20; ++moment) {
        Workspace space;
        const bool serverMoment = moment < recipients;
        HoldServer server(space.root() / "smtp", serverMoment ? moment + 1 : 0);
        ASSERT_GT(server.port(), 0) << "the test SMTP server did not start";
        space.useSmtp(server.port());
        ChildCommand command = space.smtpProcessSpec(document.file);
        const int clientPoint = moment - recipients;  // 0: the log, k: the k-th PDF
        command.killWhenMade =
            serverMoment       ? server.message(moment + 1)
            : clientPoint == 0 ? space.log()
                               : space.outputOf(document.values[static_cast<size_t>(clientPoint)]);
        const std::string at =
            serverMoment ? "killed when the server took message " + std::to_string(moment + 1)
                         : "killed on " + command.killWhenMade->filename().string();
        SCOPED_TRACE(at);
        ++tried;
        const ChildResult run = runChild(command);
        EXPECT_TRUE(run.madeKillFile) << run.err;
        killed += run.killedAsAsked ? 1 : 0;
        longest = std::max(longest, run.seconds);
        peak = std::max(peak, run.peakRssKb);

        std::vector<std::string> problems = audit(space, document).problems;
        std::string readProblem;
        const std::map<std::string, std::string> states = recordedStates(space, readProblem);
        if (!readProblem.empty()) {
            problems.push_back(readProblem);
        }
        std::string inDoubt;
        for (std::string& problem : ledgerAgainstServer(states, receivedBySpool(server.spool()),
                                                        document.values, inDoubt)) {
            problems.push_back(std::move(problem));
        }
        if (serverMoment) {
            // The held message went and its sender cannot know.
            const std::string& held = document.values[static_cast<size_t>(moment)];
            EXPECT_TRUE(run.killedAsAsked) << run.err;
            if (inDoubt != held) {
                problems.push_back(held + " should be in doubt, not \"" + inDoubt + "\"");
            }
        }

        const ChildResult resumed = runChild(space.smtpProcessSpec(document.file, {"--resume"}));
        EXPECT_EQ(resumed.signal, 0) << resumed.err;
        // 0, or 1 when the one in doubt is left as it was.
        if (resumed.exitStatus != 0 && !(resumed.exitStatus == 1 && !inDoubt.empty())) {
            problems.push_back("the resume ended with status " +
                               std::to_string(resumed.exitStatus) + ": " + resumed.err);
        }
        for (const std::string& value : listedValues(resumed.err, document.values)) {
            if (value != inDoubt) {
                problems.push_back("the resume lists " + value + ", which is not in doubt");
            }
        }
        const std::map<std::string, int> received = receivedBySpool(server.spool());
        for (const std::string& value : document.values) {
            const auto got = received.find(value);
            const int count = got == received.end() ? 0 : got->second;
            if (value == inDoubt ? count > 1 : count != 1) {
                problems.push_back("after the resume the server received " + value + " " +
                                   std::to_string(count) + " times");
            }
        }
        for (const std::string& problem : audit(space, document).problems) {
            problems.push_back("after the resume: " + problem);
        }
        for (const std::string& problem : problems) {
            ADD_FAILURE() << problem;
        }
        lost += static_cast<int>(problems.size());
        survived += problems.empty() && resumed.signal == 0 ? 1 : 0;
    }
    recordFigure({"crash", "SIGKILL during SMTP process", tried, survived, lost, longest, peak,
                  std::to_string(killed) +
                      " killed mid-run; 10 at the server's taking of a message, "
                      "10 at the run's files; ledger, server and --resume checked"});
}

}  // namespace
}  // namespace tessaro::reliability
