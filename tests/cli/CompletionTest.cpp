#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/Process.h"
#include "support/TempDir.h"

// The shell completion, driven in bash as readline drives it: COMP_WORDS and
// COMP_CWORD set, the function called, COMPREPLY read back one candidate a
// line.
namespace tessaro::cli {
namespace {

using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

class Completion : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder the user types in: PDFs and other files, one with a space.
        for (const char* name : {"Two words.pdf", "statements.PDF", "Two words.txt", "notes.txt"}) {
            writeFile(m_dir / name, "x");
        }
        fs::create_directories(m_dir / "outbox dir");
        // The default working folder ($TESSARO_HOME) and one given by --home.
        fs::create_directories(m_dir / "home/Templates");
        for (const char* name :
             {"Default.txt", "Late notice.txt", "Late notice.html", "Banner.html", ".draft.txt"}) {
            writeFile(m_dir / "home/Templates" / name, "Subject\nBody\n");
        }
        fs::create_directories(m_dir / "home/runs/2026-01-02-093000/files");
        fs::create_directories(m_dir / "home/runs/2026-01-03-101500");
        writeFile(m_dir / "home/runs/ledger.sqlite", "");
        fs::create_directories(m_dir / "Other home/templates");
        writeFile(m_dir / "Other home/templates/Reminder.txt", "Subject\nBody\n");
        fs::create_directories(m_dir / "Other home/runs/2025-12-01-080000");
    }

    // The candidates for the last of words (the word at the cursor), sorted.
    std::vector<std::string> complete(const std::vector<std::string>& words) {
        const std::string script =
            "source \"$1\" || exit 3\n"
            "cd \"$2\" || exit 3\n"
            "export HOME=\"$2\" TESSARO_HOME=\"$2/home\"\n"
            "shift 2\n"
            "COMP_WORDS=(\"$@\")\n"
            "COMP_CWORD=$(($# - 1))\n"
            "COMP_LINE=\"$*\"\n"
            "COMP_POINT=${#COMP_LINE}\n"
            "_tessaro_cli\n"
            "for c in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$c\"; done\n";
        std::vector<std::string> argv{
            "/bin/bash",
            "--norc",
            "--noprofile",
            "-c",
            script,
            "bash",
            std::string(TESSARO_SOURCE_DIR) + "/docs/tessaro-cli.bash-completion",
            m_dir.path().string()};
        argv.insert(argv.end(), words.begin(), words.end());
        const ProcessResult result = runProcess(argv, "", std::chrono::minutes(1));
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        std::vector<std::string> candidates;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            candidates.push_back(line);
        }
        std::sort(candidates.begin(), candidates.end());
        return candidates;
    }

    TempDir m_dir;
};

using Words = std::vector<std::string>;

TEST_F(Completion, NamesWithSpacesAreOneCandidateHoweverThePrefixIsQuoted) {
    const struct {
        Words words;
        Words expected;
    } cases[] = {
        {{"tessaro-cli", "process", "Two"}, {"Two words.pdf"}},
        {{"tessaro-cli", "process", "\"Two w"}, {"Two words.pdf"}},
        {{"tessaro-cli", "process", "'Two w"}, {"Two words.pdf"}},
        {{"tessaro-cli", "values", "Two\\ w"}, {"Two words.pdf"}},
        {{"tessaro-cli", "print", "st"}, {"statements.PDF"}},
        {{"tessaro-cli", "--body-file", "Two"}, {"Two words.pdf", "Two words.txt"}},
        {{"tessaro-cli", "send", "out"}, {"outbox dir"}},
        {{"tessaro-cli", "process", "a.pdf", "--outbox", "out"}, {"outbox dir"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete(c.words), c.expected) << c.words.back();
    }
}

TEST_F(Completion, ReportAndResendOfferTheWorkingFoldersRuns) {
    const struct {
        Words words;
        Words expected;
    } cases[] = {
        {{"tessaro-cli", "report", ""}, {"2026-01-02-093000", "2026-01-03-101500"}},
        {{"tessaro-cli", "resend", "2026-01-03"}, {"2026-01-03-101500"}},
        // The folder --home names, in each form a user types it.
        {{"tessaro-cli", "--home", "Other home", "report", ""}, {"2025-12-01-080000"}},
        {{"tessaro-cli", "--home", "Other\\ home", "resend", ""}, {"2025-12-01-080000"}},
        {{"tessaro-cli", "--home", "=", "'Other home'", "resend", ""}, {"2025-12-01-080000"}},
        {{"tessaro-cli", "--home=Other home", "report", ""}, {"2025-12-01-080000"}},
        // A path is a run too.
        {{"tessaro-cli", "report", "home/runs/2026-01-02"}, {"home/runs/2026-01-02-093000"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete(c.words), c.expected) << c.words[2];
    }
}

TEST_F(Completion, TemplateOffersTheTextTemplatesOfTheWorkingFolder) {
    // An HTML part that goes with a text template is not offered; one alone is.
    EXPECT_EQ(complete({"tessaro-cli", "process", "a.pdf", "--template", ""}),
              (Words{"Banner.html", "Default.txt", "Late notice.txt"}));
    EXPECT_EQ(complete({"tessaro-cli", "--template", "La"}), (Words{"Late notice.txt"}));
    // Templates found without regard to case, in the folder --home names.
    EXPECT_EQ(complete({"tessaro-cli", "--home", "Other home", "process", "--template=R"}),
              (Words{"--template=Reminder.txt"}));
}

TEST_F(Completion, HomeCompletesFoldersWithOrWithoutEqualsAsAWordOfItsOwn) {
    const Words folders{"Other home", "home", "outbox dir"};
    // Readline splits "--home=" at "=" when COMP_WORDBREAKS holds it.
    EXPECT_EQ(complete({"tessaro-cli", "--home", "="}), folders);
    EXPECT_EQ(complete({"tessaro-cli", "--home", "=", "Oth"}), Words{"Other home"});
    // Otherwise the option is part of the word and stays in each candidate.
    EXPECT_EQ(complete({"tessaro-cli", "--home=Oth"}), Words{"--home=Other home"});
    EXPECT_EQ(complete({"tessaro-cli", "--home", ""}), folders);
}

TEST_F(Completion, CommandsAndOptions) {
    EXPECT_EQ(complete({"tessaro-cli", "re"}), (Words{"report", "resend"}));
    EXPECT_EQ(complete({"tessaro-cli", "process", "a.pdf", "--te"}),
              (Words{"--template", "--test-to"}));
    // A subject that reads like a command is not the command.
    EXPECT_EQ(complete({"tessaro-cli", "--subject", "report", "pr"}),
              (Words{"preview", "print", "process"}));
    EXPECT_EQ(complete({"tessaro-cli", "process", "--subject", ""}), Words{});
    // The mail setup's values, and the folders of init and watch.
    EXPECT_EQ(complete({"tessaro-cli", "setup", "--client", ""}), (Words{"OE", "OL", "SMTP"}));
    EXPECT_EQ(complete({"tessaro-cli", "setup", "--security=s"}), Words{"--security=starttls"});
    EXPECT_EQ(complete({"tessaro-cli", "setup", "--server", ""}), Words{});
    EXPECT_EQ(complete({"tessaro-cli", "setup", ""}), Words{});
    EXPECT_EQ(complete({"tessaro-cli", "watch", "out"}), Words{"outbox dir"});
    EXPECT_EQ(complete({"tessaro-cli", "--home", "Other home", "init", "Oth"}),
              Words{"Other home"});
}

TEST_F(Completion, AWordIsNeverRun) {
    EXPECT_EQ(complete({"tessaro-cli", "process", "$(touch ran)"}), Words{});
    EXPECT_EQ(complete({"tessaro-cli", "--home", "`touch ran`", "report", ""}), Words{});
    EXPECT_FALSE(fs::exists(m_dir / "ran"));
}

}  // namespace
}  // namespace tessaro::cli
