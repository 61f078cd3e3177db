#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace moxel::tool {

/// The first word of `argv` that names no command or no option of `app`,
/// as one sentence with the close names: "unknown command 'ecoh' (did you
/// mean 'echo'?)", "unknown option '--domian' for 'moxel send' (did you mean
/// '--domain'?)"; the same one level down, for commands of commands. Also
/// the commands it would take when `argv` ends before naming one. "" when
/// every name is known. CLI11 alone says only that a command is required, or
/// that some arguments "were not expected".
std::string unknown_name_in(int argc, const char* const* argv, const CLI::App& app);

}  // namespace moxel::tool
