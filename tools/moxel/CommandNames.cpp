#include "CommandNames.h"

#include "CloseNames.h"

#include <algorithm>
#include <cctype>

namespace moxel::tool {
namespace {

std::vector<const CLI::App*> commands_of(const CLI::App& app)
{
    return app.get_subcommands([](const CLI::App*) { return true; });
}

std::vector<std::string> names_of(const std::vector<const CLI::App*>& commands)
{
    std::vector<std::string> names;
    for (const CLI::App* command : commands)
    {
        names.push_back(command->get_name());
    }
    return names;
}

// "moxel" or "moxel security init", for the commands `path` ("security init ") named.
std::string command_line(const std::string& path)
{
    return path.empty() ? std::string("moxel") : "moxel " + path.substr(0, path.size() - 1);
}

// Written as an option: "--count", "-v", "-vh"; not "-" (standard input) nor
// a negative number, which are values.
bool looks_like_option(const std::string& word)
{
    return word.size() > 1 && word[0] == '-' && std::isdigit(static_cast<unsigned char>(word[1])) == 0 &&
           word[1] != '.';
}

// "--domain" of "--domain=5".
std::string option_name(const std::string& word)
{
    return word.substr(0, word.find('='));
}

// The option of `app` that `word` gives, or null.
const CLI::Option* option_of(const CLI::App& app, const std::string& word)
{
    const std::string name = option_name(word);
    if (const CLI::Option* option = app.get_option_no_throw(name); option != nullptr)
    {
        return option;
    }
    // Short flags run together ("-vh") or a short option with its value
    // attached ("-ofile"): CLI11 takes both; the first letter tells.
    if (name.size() > 2 && name[1] != '-')
    {
        return app.get_option_no_throw(name.substr(0, 2));
    }
    return nullptr;
}

// Whether the next word is the value of `option`, given as `word` ("--domain 5").
bool takes_a_value(const CLI::Option& option, const std::string& word)
{
    const bool value_attached = word.find('=') != std::string::npos || (word.size() > 2 && word[1] != '-');
    return option.get_type_size() != 0 && !value_attached;
}

std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The options of `app` that `name` ("--domian", "-domain", "-V") is probably
// a slip for; hidden options (older names) are never offered.
std::vector<std::string> options_close_to(const std::string& name, const CLI::App& app)
{
    const std::string bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
    std::vector<std::string> long_names;
    std::vector<std::string> found;
    for (const CLI::Option* option : app.get_options())
    {
        if (option->get_group().empty())
        {
            continue;
        }
        for (const auto& long_name : option->get_lnames())
        {
            long_names.push_back(long_name);
        }
        for (const auto& short_name : option->get_snames())
        {
            // One letter is a letter away from every other: only its other case.
            if (lower_case(short_name) == lower_case(bare) && "-" + short_name != name)
            {
                found.push_back("-" + short_name);
            }
        }
    }
    // The right name with one dash ("-domain") or three.
    if (std::find(long_names.begin(), long_names.end(), bare) != long_names.end() && "--" + bare != name)
    {
        found.push_back("--" + bare);
    }
    for (const auto& close : close_names(bare, long_names))
    {
        found.push_back("--" + close);
    }
    return found;
}

std::string unknown_option(const std::string& word, const CLI::App& level, const std::string& path)
{
    const std::string name = option_name(word);
    const std::string command = command_line(path);
    const auto close = options_close_to(name, level);
    std::string hint;
    if (!close.empty())
    {
        hint = "did you mean " + quoted_choices(close) + "?";
    }
    else if (const auto commands = commands_of(level);
             path.empty() && std::any_of(commands.begin(), commands.end(), [&](const CLI::App* command) {
                 return option_of(*command, word) != nullptr;
             }))
    {
        hint = "it goes after the command: 'moxel COMMAND " + name + "'";
    }
    else
    {
        hint = "see " + command + " --help";
    }
    return "unknown option '" + name + "' for '" + command + "' (" + hint + ")";
}

}  // namespace

std::string unknown_name_in(int argc, const char* const* argv, const CLI::App& app)
{
    const CLI::App* level = &app;
    std::string path;
    bool asks_for_help = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--")
        {
            return "";
        }
        if (looks_like_option(word))
        {
            const CLI::Option* option = option_of(*level, word);
            if (option == nullptr)
            {
                return unknown_option(word, *level, path);
            }
            asks_for_help = asks_for_help || word == "-h" || word == "--help" || word == "--version";
            i += takes_a_value(*option, word) ? 1 : 0;
            continue;
        }
        const auto commands = commands_of(*level);
        if (commands.empty())
        {
            continue;  // a command's own arguments
        }
        const auto names = names_of(commands);
        const auto match = std::find(names.begin(), names.end(), word);
        if (match == names.end())
        {
            const auto close = close_names(word, names);
            return "unknown command '" + path + word + "'" +
                   (close.empty() ? " (commands: " + quoted_choices(names) + ")"
                                  : " (did you mean '" + path + close.front() + "'?)");
        }
        level = commands[static_cast<std::size_t>(match - names.begin())];
        path += word + " ";
    }
    const auto commands = commands_of(*level);
    if (!asks_for_help && !commands.empty() && level->get_require_subcommand_min() > 0)
    {
        return "a command is missing after '" + command_line(path) + "' (one of " + quoted_choices(names_of(commands)) +
               ")";
    }
    return "";
}

}  // namespace moxel::tool
