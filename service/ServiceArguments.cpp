#include "ServiceArguments.h"

#include "moxel/Text.h"

#include <cstdio>
#include <string>

#ifndef VESK_SERVICE_VERSION
#error "VESK_SERVICE_VERSION is set by the build"
#endif

namespace {

constexpr int exit_usage = 2;

const char* const help_text =
    "Usage: vesk_service [--help | --version]\n"
    "\n"
    "The Vesk service on the moxel message bus: joins domain 0 as Vesk_Service,\n"
    "sends the command 55 AA 55 AA to Pold_Service on \"Command\" at once and\n"
    "every 3 seconds, and prints a report of each command and telemetry message\n"
    "addressed to it. SIGTERM or SIGINT (Ctrl-C) ends it: it leaves the bus,\n"
    "removing its shared-memory files, and exits with status 0.\n"
    "\n"
    "Under systemd (vesk-service.service) it says when it is ready and feeds\n"
    "the watchdog. FASTRTPS_DEFAULT_PROFILES_FILE and MOXEL_SECURITY_DIR choose\n"
    "the transport and the secure bus: see vesk_service(1).\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

bool is_answered(const std::string& argument)
{
    return argument == "--help" || argument == "--version";
}

}  // namespace

std::optional<int> VeskS_answer_arguments(int argc, const char* const* argv)
{
    if (argc <= 1)
    {
        return std::nullopt;
    }
    const std::string first = argv[1];
    if (argc == 2 && first == "--help")
    {
        std::fputs(help_text, stdout);
        return 0;
    }
    if (argc == 2 && first == "--version")
    {
        std::fputs("vesk_service " VESK_SERVICE_VERSION "\n", stdout);
        return 0;
    }
    // The first argument that has no place: the first, or what follows --help or --version.
    const std::string at_fault = moxel::text::escape_control_bytes(is_answered(first) ? argv[2] : first);
    std::fprintf(stderr, "vesk_service: unexpected argument \"%s\": it takes --help or --version alone, or nothing\n",
                 at_fault.c_str());
    return exit_usage;
}
