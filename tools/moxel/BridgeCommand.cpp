#include "Command.h"
#include "ExitCode.h"

#include "BridgeServer.h"
#include "BusBridge.h"
#include "HostName.h"
#include "OriginPolicy.h"
#include "PageFiles.h"
#include "WireSchema.h"

#include "moxel/Moxel.h"

#include <asio/ip/address.hpp>

namespace moxel::tool {
namespace {

struct BridgeOptions
{
    std::string address = "127.0.0.1";
    uint16_t port = 8765;
    std::vector<std::string> topics;
    std::vector<std::string> allow_publish;
    uint64_t max_queue = 16u * 1024u * 1024u;
    std::size_t max_clients = 64;
    std::size_t threads = 0;
    std::vector<std::string> allow_origins;
    bool metrics = false;
};

// What the server is to serve, from the options; `address` is the one to
// listen on, checked.
bridge::BridgeSettings server_settings(const CommonOptions& common, const BridgeOptions& options,
                                       const asio::ip::address& address)
{
    bridge::BridgeSettings settings;
    settings.address = address.to_string();
    settings.port = options.port;
    settings.max_queue = options.max_queue;
    settings.max_clients = options.max_clients;
    settings.threads = options.threads;
    settings.machine_name = base::host_name();
    settings.publish_topics = {options.allow_publish.begin(), options.allow_publish.end()};
    settings.extra_origins = options.allow_origins;
    settings.metadata = {{"domain", std::to_string(common.domain)}, {"moxel_version", MOXEL_VERSION}};
    settings.schema_name = Moxel::wire_type_name;
    settings.schema = base::wire_type_idl;
    const bridge::PageFolder page = bridge::find_page_folder();
    settings.page_searched = page.searched;
    settings.page_folder = page.found;
    return settings;
}

// Where the bridge serves, and what the operator should know of it.
void say_where(const bridge::BridgeSettings& settings, uint16_t port)
{
    const std::string where = bridge::url_host(settings.address) + ":" + std::to_string(port);
    if (settings.address != "127.0.0.1")
    {
        write_stderr_line("moxel bridge: warning: listening on " + settings.address +
                          ", not 127.0.0.1: anyone who can reach port " + std::to_string(port) +
                          " there can read the bus" +
                          (settings.publish_topics.empty() ? "" : " and write to it on the --allow-publish topics"));
    }
    if (settings.page_folder.empty())
    {
        write_stderr_line("moxel bridge: warning: no page folder at " + settings.page_searched +
                          ": only the WebSocket is served");
    }
    write_stdout_line("moxel bridge: serving on ws://" + where + " (the bus page: http://" + where + "/" +
                      (settings.metrics ? ", metrics: http://" + where + "/metrics)" : ")"));
}

int run_bridge(const CommonOptions& common, const BridgeOptions& options, StopSignal& stop)
{
    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options.address, ec);
    if (ec)
    {
        write_stderr_line("moxel bridge: --address \"" + options.address + "\" is not an IP address");
        return exit_usage;
    }
    bridge::BridgeSettings settings = server_settings(common, options, address);
    const auto server_log = [verbose = common.verbose](bridge::LogLevel level, const std::string& line) {
        if (verbose || level == bridge::LogLevel::warning)
        {
            write_stderr_line(line);
        }
    };
    base::MoxelBusClient bus(open_client(common, "moxel-bridge"));
    bridge::BusBridge bus_bridge(
        bus, {{options.topics.begin(), options.topics.end()}, settings.publish_topics, options.metrics},
        write_stderr_line);
    if (options.metrics)
    {
        settings.metrics = [&bus_bridge](bridge::MetricsText& out) { bus_bridge.write_metrics(out); };
    }
    std::unique_ptr<bridge::BridgeServer> server;
    try
    {
        server = std::make_unique<bridge::BridgeServer>(
            settings, [&bus_bridge](base::Message&& message) { return bus_bridge.publish(std::move(message)); },
            server_log);
    }
    catch (const std::runtime_error& error)
    {
        write_stderr_line(error.what());
        return exit_incomplete;
    }
    say_where(settings, server->port());
    bus_bridge.serve(*server, stop);
    server->stop();
    const auto counts = server->counts();
    write_stdout_line("moxel bridge: stopped; " + std::to_string(counts.dropped) +
                      " message(s) were dropped for clients that did not keep up; " + std::to_string(counts.closed) +
                      " client(s) were closed for going past their bounds; " + std::to_string(counts.refused) +
                      " connection(s) were refused");
    return exit_ok;
}

}  // namespace

Command add_bridge_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<BridgeOptions>();
    CLI::App* command = parent.add_subcommand(
        "bridge", "serve the bus to Foxglove and the bus page over one WebSocket");
    command->add_option("--address", options->address,
                        "the address to listen on (any other than 127.0.0.1 lets other hosts read the bus)")
        ->capture_default_str();
    command->add_option("--port", options->port, "the port of the WebSocket and the page (0: any free port)")
        ->check(whole_number_check(0, 65535))
        ->capture_default_str();
    command->add_option("--topics", options->topics, "serve only these topics (default: every topic)");
    command->add_option("--allow-publish", options->allow_publish,
                        "topics that clients may publish on (default: none)");
    command->add_option("--max-queue", options->max_queue,
                        "bytes one client may make the bridge hold (what waits to be sent to it, the frame it "
                        "sends): beyond, its messages are dropped, and past all of it the client is closed")
        ->check(whole_number_check(64 * 1024, 1ull << 32))
        ->capture_default_str();
    command->add_option("--max-clients", options->max_clients, "clients served at once (one more is refused)")
        ->check(whole_number_check(1, 4096))
        ->capture_default_str();
    command->add_option("--threads", options->threads,
                        "the server's threads, each serving some of the clients (0: half the CPUs, 1 to 4)")
        ->check(whole_number_check(0, 64))
        ->capture_default_str();
    command->add_option("--allow-origin", options->allow_origins,
                        "origins of other web pages that browsers may connect from, e.g. https://app.foxglove.dev "
                        "(default: only the bridge's own page)");
    command->add_flag("--metrics", options->metrics,
                      "also serve the bus's and the bridge's metrics at /metrics, in Prometheus's text format");
    add_common_options(command, common);
    add_help_footer(command, "moxel bridge --allow-publish Command   (then open http://127.0.0.1:8765/)");
    return {command, [&common, options](StopSignal& stop) { return run_bridge(common, *options, stop); }};
}

}  // namespace moxel::tool
