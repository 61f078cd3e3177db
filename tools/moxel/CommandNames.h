#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace moxel_tool {

/// "unknown command 'ecoh' (did you mean 'echo'?)" when the first word of
/// `argv` that is neither an option nor its value names no command of `app`
/// (and the same one level down, for commands of commands); "" otherwise.
/// Also the commands it would take when `argv` ends before naming one. CLI11
/// alone only says that a command is required.
std::string unknown_command_in(int argc, const char* const* argv, const CLI::App& app);

}  // namespace moxel_tool
