#include "CommandNames.h"

#include "CloseNames.h"

namespace moxel_tool {
namespace {

std::vector<std::string> names_of(const std::vector<const CLI::App*>& commands)
{
    std::vector<std::string> names;
    for (const CLI::App* command : commands)
    {
        names.push_back(command->get_name());
    }
    return names;
}

// Whether `option` of `app` takes a value in the next word ("--domain 5").
bool takes_a_value(const CLI::App& app, const std::string& option)
{
    if (option.rfind("--", 0) != 0 || option.find('=') != std::string::npos)
    {
        return false;
    }
    const CLI::Option* found = app.get_option_no_throw(option);
    return found != nullptr && found->get_type_size() != 0;
}

}  // namespace

std::string unknown_command_in(int argc, const char* const* argv, const CLI::App& app)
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
        if (!word.empty() && word[0] == '-')
        {
            asks_for_help = asks_for_help || word == "-h" || word == "--help" || word == "--version";
            i += takes_a_value(*level, word) ? 1 : 0;
            continue;
        }
        const auto commands = level->get_subcommands([](const CLI::App*) { return true; });
        if (commands.empty())
        {
            return "";  // a command's own arguments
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
    const auto commands = level->get_subcommands([](const CLI::App*) { return true; });
    if (!asks_for_help && !commands.empty() && level->get_require_subcommand_min() > 0)
    {
        const std::string given = path.empty() ? "moxel" : "moxel " + path.substr(0, path.size() - 1);
        return "a command is missing after '" + given + "' (one of " + quoted_choices(names_of(commands)) + ")";
    }
    return "";
}

}  // namespace moxel_tool
