#pragma once

#include <optional>

/// What the command line asks of the service before it joins the bus.
///
/// No argument: nullopt, the service runs. `--help` or `--version` alone:
/// the answer on standard output and exit status 0. Anything else: one line
/// on standard error naming the argument at fault, and exit status 2.
std::optional<int> VeskS_answer_arguments(int argc, const char* const* argv);
