// moxel bridge --metrics with real processes: a member writes on a topic
// whose name needs escaping, the scrape says what came (per topic, per
// writing member, the bridge's own clients), Debian's promtool checks the
// scrape, and a real Prometheus server, on loopback in the test's own
// namespaces with its storage in a temporary folder, scrapes the bridge
// and answers a query for what it read.
#include "BridgePeers.h"
#include "BusTest.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace moxel_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string promtool = "/usr/bin/promtool";
const std::string prometheus = "/usr/bin/prometheus";

/// The body of GET `path` on 127.0.0.1:`port` (HTTP/1.0: the answer ends
/// with the connection); "" when it cannot be had.
std::string http_get(uint16_t port, const std::string& path)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec)
    {
        return "";
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(socket, asio::buffer(request), ec);
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    const std::size_t body = answer.find("\r\n\r\n");
    return answer.rfind("HTTP/1.", 0) == 0 && answer.find(" 200 ") == 8 && body != std::string::npos
               ? answer.substr(body + 4)
               : "";
}

/// The value of the sample `series` (its name and labels as the scrape
/// writes them) in `scrape`, or nullopt.
std::optional<double> sample_of(const std::string& scrape, const std::string& series)
{
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind(series + " ", 0) == 0)
        {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    return std::nullopt;
}

/// A temporary folder of the test's, removed with it.
struct Folder
{
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("bridge-metrics-" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

TEST(BridgeMetrics, AScrapeSaysWhatCamePromtoolTakesItAndPrometheusReadsIt)
{
    if (access(promtool.c_str(), X_OK) != 0 || access(prometheus.c_str(), X_OK) != 0)
    {
        GTEST_SKIP() << "Debian's prometheus package is not installed (scripts/install-deps.sh tests)";
    }
    const uint32_t domain = test_domain();
    const std::string topic = "Metrics \"odd\" \\ topic";
    const std::string escaped_topic = "Metrics \\\"odd\\\" \\\\ topic";
    auto bridge = start_bridge(domain, {"--metrics"});
    auto writer = make_client(domain, "Metrics_Writer");
    writer->create_pub(topic);
    ASSERT_TRUE(writer->wait_for_subscribers(topic, 1, 30s)) << "the bridge did not subscribe to the topic";
    constexpr int count = 30;
    uint8_t payload[4] = {1, 2, 3, 4};
    for (int n = 0; n < count; ++n)
    {
        writer->publish(topic, "Metrics_Writer", "Nobody", "telemetry", payload, sizeof payload, "", "");
    }
    BridgeClient client(bridge.url());
    ASSERT_TRUE(client.wait_for_event("serverInfo", 20s));

    const std::string messages = "moxel_messages_total{topic=\"" + escaped_topic + "\"}";
    const std::string latency_count =
        "moxel_message_latency_seconds_count{topic=\"" + escaped_topic + "\",member=\"Metrics_Writer\"}";
    std::string scrape;
    // The member and the client are in the figures once the bridge looked
    // at discovery again and its server's threads ticked.
    EXPECT_TRUE(wait_until(
        [&] {
            scrape = http_get(bridge.port, "/metrics");
            return sample_of(scrape, messages) == count && sample_of(scrape, latency_count) == count &&
                   sample_of(scrape, "moxel_bridge_clients") == 1 &&
                   sample_of(scrape, "moxel_bridge_client_queued_bytes{client=\"0\"}").has_value();
        },
        30s))
        << "the scrape did not say what came:\n"
        << scrape;
    EXPECT_EQ(sample_of(scrape, "moxel_member_present{member=\"Metrics_Writer\"}"), 1);
    EXPECT_EQ(sample_of(scrape, "moxel_topic_writers{topic=\"" + escaped_topic + "\"}"), 1);
    EXPECT_EQ(sample_of(scrape, "moxel_received_bytes_total{topic=\"" + escaped_topic + "\"}") > 0, true);
    EXPECT_EQ(sample_of(scrape, "moxel_dropped_messages_total{topic=\"" + escaped_topic + "\",reason=\"duplicate\"}"),
              0);
    EXPECT_EQ(sample_of(scrape, "moxel_message_latency_seconds_bucket{topic=\"" + escaped_topic +
                                    "\",member=\"Metrics_Writer\",le=\"+Inf\"}"),
              count);

    Folder folder;
    const auto scrape_file = folder.path / "scrape.txt";
    std::ofstream(scrape_file) << scrape;
    moxel::harness::ChildProcess check({"/bin/sh", "-c", promtool + " check metrics < '" + scrape_file.string() + "'"},
                                       true);
    std::string said;
    while (const auto line = check.read_line(20s))
    {
        said += *line + "\n";
    }
    EXPECT_EQ(check.wait_exit(20s), 0) << "promtool check metrics: " << said;

    // Prometheus itself, scraping every second, listening on loopback only.
    const auto config = folder.path / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          << "scrape_configs:\n  - job_name: moxel_bridge\n    static_configs:\n"
                          << "      - targets: ['127.0.0.1:" << bridge.port << "']\n";
    constexpr uint16_t prometheus_port = 9090;
    moxel::harness::ChildProcess server({prometheus, "--config.file=" + config.string(),
                                         "--storage.tsdb.path=" + (folder.path / "data").string(),
                                         "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                                        false, {}, (folder.path / "prometheus.log").string());
    json answer;
    const bool read = wait_until(
        [&] {
            const std::string body =
                http_get(prometheus_port, "/api/v1/query?query=moxel_messages_total%7Bjob%3D%22moxel_bridge%22%7D");
            answer = json::parse(body, nullptr, false);
            if (answer.is_discarded() || answer.value("status", "") != "success" ||
                answer["data"]["result"].empty())
            {
                return false;
            }
            const json& series = answer["data"]["result"][0];
            return series["metric"]["topic"] == topic && series["value"][1] == std::to_string(count);
        },
        60s);
    EXPECT_TRUE(read) << "Prometheus did not read the bridge's count: " << answer.dump() << "\n"
                      << [&] {
                             std::ifstream log(folder.path / "prometheus.log");
                             return std::string(std::istreambuf_iterator<char>(log), {});
                         }();
}

}  // namespace
