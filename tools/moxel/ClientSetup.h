#pragma once

#include "OutputLines.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Moxel;

namespace moxel::tool {

/// What every command takes: which bus, under which name, how talkative.
struct CommonOptions
{
    uint32_t domain = 0;
    std::string name;
    bool verbose = false;
};

/// The tool's log function for its bus participant: every line on stderr
/// with --verbose, only the client's warnings otherwise.
std::function<void(const std::string&)> client_log(const CommonOptions& common);

/// --name, or else `default_name`.
std::string participant_name(const CommonOptions& common, const std::string& default_name);

/// The tool's bus client, named by participant_name, logging to client_log.
std::unique_ptr<Moxel> open_client(const CommonOptions& common, const std::string& default_name);

}  // namespace moxel::tool
