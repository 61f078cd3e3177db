#include "RecordPeers.h"

#include "CycloneLoopback.h"

#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace moxel_test {

nlohmann::json check_with_official_reader(const std::string& path, bool stream)
{
    std::vector<std::string> argv{"/usr/bin/node", MOXEL_MCAP_CHECKER, path};
    if (stream)
    {
        argv.push_back("--stream");
    }
    moxel::harness::ChildProcess checker(argv, true);
    std::string report;
    std::string errors;
    while (auto line = checker.read_line(std::chrono::seconds(120)))
    {
        (line->rfind("{", 0) == 0 ? report : errors) += *line;
    }
    const auto exit_code = checker.wait_exit(std::chrono::seconds(10));
    if (exit_code == 1 && report.empty())
    {
        return nlohmann::json{{"rejected", errors}};
    }
    if (exit_code != 0 || report.empty())
    {
        throw std::runtime_error("the MCAP checker (" + std::string(MOXEL_MCAP_CHECKER) +
                                 ") did not run: " + (errors.empty() ? "no output" : errors) +
                                 "; scripts/install-deps.sh tests installs Node.js and its packages");
    }
    return nlohmann::json::parse(report);
}

std::string sha256_hex(const uint8_t* bytes, std::size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes, length, digest, &size, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i)
    {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::unique_ptr<moxel::harness::ChildProcess> cyclone(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{moxel::harness::program_path("cyclone_peer")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<moxel::harness::ChildProcess>(argv, false,
                                                         std::vector<std::string>{moxel::harness::cyclone_loopback});
}

std::unique_ptr<moxel::harness::ChildProcess> start_recorder(uint32_t domain, const std::vector<std::string>& args,
                                                            std::size_t subscriptions)
{
    std::vector<std::string> argv{moxel::harness::program_path("moxel"), "record", "--verbose", "--domain",
                                  std::to_string(domain)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto recorder = std::make_unique<moxel::harness::ChildProcess>(argv, true);
    for (std::size_t i = 0; i < subscriptions; ++i)
    {
        if (!recorder->wait_for_line_containing("moxel: subscription to \"", std::chrono::seconds(20)))
        {
            throw std::runtime_error("moxel record made no subscription within 20 s");
        }
    }
    return recorder;
}

int stop_recorder(moxel::harness::ChildProcess& recorder)
{
    recorder.send_signal(SIGINT);
    while (recorder.read_line(std::chrono::seconds(30)))
    {
    }
    return recorder.wait_exit(std::chrono::seconds(30)).value_or(-1);
}

std::vector<uint8_t> index_bytes(uint32_t index)
{
    return {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index >> 16),
            static_cast<uint8_t>(index >> 24)};
}

std::vector<uint8_t> pattern_payload(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return bytes;
}

}  // namespace moxel_test
