#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "cli/Options.h"
#include "settings/Settings.h"

// The manual page and the shell completion are written by hand; these tests
// hold them to the option table the parser uses.
namespace tessaro::cli {
namespace {

std::string readDoc(const std::string& name) {
    std::ifstream in(std::string(TESSARO_SOURCE_DIR) + "/docs/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

// The long options a text names, with roff's "\-" read as "-".
std::set<std::string> longOptionsIn(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    std::set<std::string> found;
    const std::regex option(R"(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it) {
        found.insert(it->str());
    }
    return found;
}

std::set<std::string> tableOptions() {
    const std::vector<std::string> names = optionNames();
    return {names.begin(), names.end()};
}

// The page without its example blocks (.nf to .fi), which may show other
// programs' options (systemctl, systemd-escape).
std::string withoutExamples(const std::string& page) {
    return std::regex_replace(page, std::regex(R"(\n\.nf\n[\s\S]*?\n\.fi\n)"), "\n");
}

TEST(Docs, TheManualPageAndTheUsageNameExactlyTheTablesOptions) {
    EXPECT_EQ(longOptionsIn(withoutExamples(readDoc("tessaro-cli.1"))), tableOptions());
    EXPECT_EQ(longOptionsIn(usageText()), tableOptions());
    const std::string page = readDoc("tessaro-cli.1");
    for (const std::string& command : commandNames()) {
        EXPECT_NE(page.find(".B " + command + "\n"), std::string::npos) << command;
    }
}

TEST(Docs, TheCompletionOffersEveryOptionAndCommand) {
    const std::string script = readDoc("tessaro-cli.bash-completion");
    std::smatch options;
    ASSERT_TRUE(std::regex_search(script, options, std::regex(R"re(local options="([^"]*)")re")));
    EXPECT_EQ(longOptionsIn(options[1].str()), tableOptions());
    std::smatch commands;
    ASSERT_TRUE(std::regex_search(script, commands, std::regex(R"re(local commands="([^"]*)")re")));
    std::istringstream words(commands[1].str());
    std::vector<std::string> offered{std::istream_iterator<std::string>(words), {}};
    EXPECT_EQ(offered, commandNames());
}

// The completion must know which options take a value, or it takes a value
// for the command ("--subject report") and offers the wrong names after it.
TEST(Docs, TheCompletionKnowsWhichOptionsTakeAValue) {
    std::set<std::string> valued;
    const std::string usage = usageText();
    const std::regex line(R"(\n  (--[a-z][a-z-]*) [A-Z])");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), line);
         it != std::sregex_iterator(); ++it) {
        valued.insert((*it)[1].str());
    }
    ASSERT_TRUE(valued.count("--home")) << usage;
    const std::string script = readDoc("tessaro-cli.bash-completion");
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(script, listed, std::regex(R"re(local valued="([^"]*)")re")));
    EXPECT_EQ(longOptionsIn(listed[1].str()), valued);
}

// setup --security offers the modes the SMTP channel knows, which setup stores.
TEST(Docs, TheCompletionOffersTheSecurityModesTheChannelKnows) {
    const std::string script = readDoc("tessaro-cli.bash-completion");
    std::smatch listed;
    ASSERT_TRUE(
        std::regex_search(script, listed, std::regex(R"re(security\) compgen -W "([^"]*)")re")));
    std::istringstream words(listed[1].str());
    const std::set<std::string> offered{std::istream_iterator<std::string>(words), {}};
    EXPECT_EQ(offered, (std::set<std::string>{settings::kSecurityNone, settings::kSecurityStartTls,
                                              settings::kSecurityTls}));
}

}  // namespace
}  // namespace tessaro::cli
