#include "BridgeServer.h"
#include "Command.h"
#include "ExitCode.h"
#include "OriginPolicy.h"
#include "WireSchema.h"

#include "common/ThreadName.h"
#include "moxel/BusSurvey.h"
#include "moxel/Moxel.h"

#include <asio/ip/address.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moxel::tool {
namespace {

using Clock = std::chrono::steady_clock;
using moxel::bridge::OutgoingMessage;

constexpr auto poll_interval = std::chrono::milliseconds(500);

struct BridgeOptions
{
    std::string address = "127.0.0.1";
    uint16_t port = 8765;
    std::vector<std::string> topics;
    std::vector<std::string> allow_publish;
    uint64_t max_queue = 16u * 1024u * 1024u;
    std::size_t max_clients = 64;
    std::vector<std::string> allow_origins;
};

// Publishes what clients sent on a thread of its own: Moxel::publish may
// wait for room, and the server's thread must never wait. Bounded in
// messages and in bytes: when the bus is behind, the messages beyond it are
// refused and their client told.
class PublishQueue
{
public:
    explicit PublishQueue(Moxel& client) : client_(client), thread_([this] { run(); })
    {
        moxel::detail::name_thread(thread_, "mx-bridge-pub");
    }

    ~PublishQueue() { stop(); }

    bool push(OutgoingMessage&& message)
    {
        const std::size_t size = size_of(message);
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || queue_.size() >= max_messages_ || (bytes_ > 0 && bytes_ + size > max_bytes_))
        {
            return false;
        }
        bytes_ += size;
        queue_.push_back(std::move(message));
        changed_.notify_one();
        return true;
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            changed_.notify_one();
        }
        if (thread_.joinable())
        {
            thread_.join();
        }
    }

private:
    static std::size_t size_of(const OutgoingMessage& message)
    {
        return message.topic.size() + message.source.size() + message.dest.size() + message.type.size() +
               message.aux1.size() + message.aux2.size() + message.data.size();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true)
        {
            changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (closed_)
            {
                return;
            }
            OutgoingMessage message = std::move(queue_.front());
            queue_.pop_front();
            bytes_ -= size_of(message);
            lock.unlock();
            try
            {
                client_.publish(message.topic, message.source, message.dest, message.type, message.data.data(),
                                message.data.size(), message.aux1, message.aux2);
            }
            catch (const std::exception& error)
            {
                write_stderr_line("moxel bridge: warning: a client's message on \"" + message.topic +
                                  "\" was not published: " + error.what());
            }
            lock.lock();
        }
    }

    static constexpr std::size_t max_messages_ = 1000;
    // One message always goes, however large: the bound is on a backlog.
    static constexpr std::size_t max_bytes_ = 16u * 1024u * 1024u;
    Moxel& client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<OutgoingMessage> queue_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    std::thread thread_;
};

// The page's folder next to the binary: ../share/moxel/web from the folder
// of /proc/self/exe, which is where both the build tree and the install put it.
std::string page_folder_near_binary()
{
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
    const auto slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/../share/moxel/web";
}

bool is_folder(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string member_id(const moxel::BusMember& member)
{
    return member.name.empty() ? member.guid_prefix : member.name;
}

moxel::bridge::ConnectionGraph graph_of(const moxel::BusSnapshot& snapshot)
{
    moxel::bridge::ConnectionGraph graph;
    for (const auto& [name, topic] : snapshot.topics)
    {
        std::set<std::string> writers, readers;
        for (const auto& endpoint : topic.endpoints)
        {
            if (endpoint.is_writer)
            {
                writers.insert(member_id(endpoint.owner));
            }
            else if (!endpoint.companion)
            {
                readers.insert(member_id(endpoint.owner));
            }
        }
        if (!writers.empty())
        {
            graph.publishers[name] = {writers.begin(), writers.end()};
        }
        if (!readers.empty())
        {
            graph.subscribers[name] = {readers.begin(), readers.end()};
        }
    }
    return graph;
}

// The topics of the wire type that some member has, of those asked for.
std::vector<std::string> served_topics(const moxel::BusSnapshot& snapshot, const std::set<std::string>& wanted)
{
    std::vector<std::string> topics;
    for (const auto& [name, topic] : snapshot.topics)
    {
        if (topic.type_name == Moxel::wire_type_name && !topic.endpoints.empty() &&
            (wanted.empty() || wanted.count(name) > 0))
        {
            topics.push_back(name);
        }
    }
    return topics;
}

std::string machine_name()
{
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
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
    moxel::bridge::BridgeSettings settings;
    settings.address = address.to_string();
    settings.port = options.port;
    settings.max_queue = options.max_queue;
    settings.max_clients = options.max_clients;
    settings.machine_name = machine_name();
    settings.publish_topics = {options.allow_publish.begin(), options.allow_publish.end()};
    settings.extra_origins = options.allow_origins;
    settings.metadata = {{"domain", std::to_string(common.domain)}, {"moxel_version", MOXEL_VERSION}};
    settings.schema_name = Moxel::wire_type_name;
    settings.schema = base::wire_type_idl;
    settings.page_searched = page_folder_near_binary();
    if (is_folder(settings.page_searched))
    {
        settings.page_folder = settings.page_searched;
    }

    const auto server_log = [verbose = common.verbose](moxel::bridge::LogLevel level, const std::string& line) {
        if (verbose || level == moxel::bridge::LogLevel::warning)
        {
            write_stderr_line(line);
        }
    };
    std::unique_ptr<Moxel> client = open_client(common, "moxel-bridge");
    std::unique_ptr<PublishQueue> publisher = std::make_unique<PublishQueue>(*client);
    for (const auto& topic : settings.publish_topics)
    {
        client->create_pub(topic);
    }
    std::unique_ptr<moxel::bridge::BridgeServer> server;
    try
    {
        server = std::make_unique<moxel::bridge::BridgeServer>(
            settings, [&publisher](OutgoingMessage&& message) { return publisher->push(std::move(message)); },
            server_log);
    }
    catch (const std::runtime_error& error)
    {
        write_stderr_line(error.what());
        return exit_incomplete;
    }
    const std::string where = moxel::bridge::url_host(settings.address) + ":" + std::to_string(server->port());
    if (settings.address != "127.0.0.1")
    {
        write_stderr_line("moxel bridge: warning: listening on " + settings.address +
                          ", not 127.0.0.1: anyone who can reach port " + std::to_string(server->port()) +
                          " there can read the bus" +
                          (settings.publish_topics.empty() ? "" : " and write to it on the --allow-publish topics"));
    }
    if (settings.page_folder.empty())
    {
        write_stderr_line("moxel bridge: warning: no page folder at " + settings.page_searched +
                          ": only the WebSocket is served");
    }
    write_stdout_line("moxel bridge: serving on ws://" + where + " (the bus page: http://" + where + "/)");

    const std::set<std::string> wanted(options.topics.begin(), options.topics.end());
    std::set<std::string> subscribed;
    std::set<std::string> unreadable;
    moxel::bridge::BridgeServer* serving = server.get();
    while (!stop.signalled())
    {
        const moxel::BusSnapshot snapshot = client->snapshot();
        std::vector<std::string> topics;
        // One wire subscription per topic, made when the topic is first
        // discovered and kept: a client that subscribes later gets messages
        // at once, and a topic that comes back needs no new one.
        for (const auto& topic : served_topics(snapshot, wanted))
        {
            if (unreadable.count(topic) > 0)
            {
                continue;
            }
            if (subscribed.count(topic) == 0)
            {
                try
                {
                    client->create_wire_sub(
                        topic,
                        [serving, topic](moxel::WireSample& sample) {
                            serving->deliver(topic, static_cast<uint64_t>(sample.reception_time_ns),
                                             std::move(sample.wire));
                        },
                        "", {});
                    subscribed.insert(topic);
                }
                catch (const std::runtime_error& error)
                {
                    // A secure bus may not grant it: the other topics are served all the same.
                    write_stderr_line("moxel bridge: warning: \"" + topic + "\" is not served: " + error.what());
                    unreadable.insert(topic);
                    continue;
                }
            }
            topics.push_back(topic);
        }
        server->set_topics(topics);
        server->set_graph(graph_of(snapshot));
        if (stop.wait_until(Clock::now() + poll_interval))
        {
            break;
        }
    }

    // The bus first: no delivery reaches the server once it stops.
    publisher->stop();
    client.reset();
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
    command->add_option("--allow-origin", options->allow_origins,
                        "origins of other web pages that browsers may connect from, e.g. https://app.foxglove.dev "
                        "(default: only the bridge's own page)");
    add_common_options(command, common);
    add_help_footer(command, "moxel bridge --allow-publish Command   (then open http://127.0.0.1:8765/)");
    return {command, [&common, options](StopSignal& stop) { return run_bridge(common, *options, stop); }};
}

}  // namespace moxel::tool
