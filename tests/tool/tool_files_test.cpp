// What the moxel tool installs beside itself, read by the programs that read
// them: its man pages by groff and man, its bash completion by bash.
#include "BusPeer.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace moxel_test;

namespace {

const std::vector<std::vector<std::string>> commands = {
    {}, {"echo"}, {"send"}, {"list"}, {"info"}, {"stats"}, {"record"}, {"play"}, {"cat"}, {"snapshot"}, {"bridge"}, {"security"},
    {"security", "init"}, {"security", "enroll"}, {"security", "check"}, {"security", "revoke"},
    {"security", "renew"}};

// The option names that `moxel COMMAND --help` lists ("--count", "-v", ...).
std::set<std::string> options_in_help(const std::vector<std::string>& command)
{
    std::vector<std::string> args = command;
    args.push_back("--help");
    const ToolRun help = run_moxel(args);
    EXPECT_EQ(help.exit_code, 0);
    std::set<std::string> names;
    const std::regex option_line(R"(^\s+(-[a-zA-Z],)?(--[a-z][a-z0-9-]*))");
    for (const auto& line : help.lines)
    {
        std::smatch match;
        if (std::regex_search(line, match, option_line))
        {
            if (match[1].matched)
            {
                names.insert(match[1].str().substr(0, 2));
            }
            names.insert(match[2].str());
        }
    }
    return names;
}

std::string page_of(const std::vector<std::string>& command)
{
    return std::string(MOXEL_MAN_DIR) + "/moxel" + (command.empty() ? "" : "-" + command[0]) + ".1";
}

TEST(ToolFiles, EachCommandHasAManPageThatGroffReadsWithoutWarningAndThatListsItsOptions)
{
    for (const auto& command : commands)
    {
        const std::string page = page_of(command);
        const ToolRun groff = run_program({"/usr/bin/groff", "-man", "-ww", "-z", page});
        EXPECT_EQ(groff.exit_code, 0) << page;
        EXPECT_TRUE(groff.lines.empty()) << page << ": " << ::testing::PrintToString(groff.lines);

        const ToolRun man = run_program({"/usr/bin/man", "-E", "UTF-8", "-l", page}, 20s, {"MANWIDTH=200", "MAN_KEEP_FORMATTING="});
        ASSERT_EQ(man.exit_code, 0) << page;
        // The text as read, with the spaces that justification adds taken out.
        std::string text;
        for (const auto& line : man.lines)
        {
            text += " " + line;
        }
        text = std::regex_replace(text, std::regex(" +"), " ");
        const std::string name = command.empty() ? "moxel" : "moxel-" + command[0];
        EXPECT_NE(text.find("NAME " + name + " - "), std::string::npos) << page << " has no NAME line for " << name;
        EXPECT_NE(text.find("Exit codes: 0 done as asked"), std::string::npos) << page;
        for (const auto& option : options_in_help(command))
        {
            EXPECT_NE(text.find(option), std::string::npos) << page << " does not name " << option;
        }
    }
}

// The completions bash offers after `words` (the last one being completed).
std::set<std::string> completions(const std::vector<std::string>& words)
{
    std::vector<std::string> argv = {
        "/bin/bash", "-c",
        R"(source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _moxel; printf '%s\n' "${COMPREPLY[@]}")",
        "bash", MOXEL_COMPLETION_SCRIPT};
    argv.insert(argv.end(), words.begin(), words.end());
    const ToolRun run = run_program(argv);
    EXPECT_EQ(run.exit_code, 0);
    std::set<std::string> offered;
    for (const auto& line : run.lines)
    {
        if (!line.empty())
        {
            offered.insert(line);
        }
    }
    return offered;
}

TEST(ToolFiles, BashCompletionOffersEveryOptionOfEachCommandsHelp)
{
    for (const auto& command : commands)
    {
        std::vector<std::string> words = {"moxel"};
        words.insert(words.end(), command.begin(), command.end());
        words.push_back("-");
        const std::set<std::string> offered = completions(words);
        for (const auto& option : options_in_help(command))
        {
            EXPECT_EQ(offered.count(option), 1u) << ::testing::PrintToString(command) << " " << option;
        }
    }
}

TEST(ToolFiles, BashCompletionCompletesCommandsAndTheValuesOfFixedSets)
{
    struct Case
    {
        std::vector<std::string> words;
        std::set<std::string> offered;
    };
    const std::vector<Case> cases = {
        {{"moxel", ""}, {"echo", "send", "list", "info", "stats", "record", "play", "cat", "snapshot", "bridge", "security"}},
        {{"moxel", "s"}, {"send", "stats", "snapshot", "security"}},
        {{"moxel", "--domain", "3", "ec"}, {"echo"}},
        {{"moxel", "security", "e"}, {"enroll"}},
        {{"moxel", "echo", "--format", ""}, {"text", "json"}},
        {{"moxel", "record", "--compression", ""}, {"zstd", "lz4", "none"}},
        {{"moxel", "echo", "Te"}, {"Telemetry"}},
        {{"moxel", "send", "Command", "--count", ""}, {}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(completions(c.words), c.offered) << ::testing::PrintToString(c.words);
    }
}

}  // namespace
