// Malformed RTPS datagrams aimed at the running service's ports on 127.0.0.1:
// it stays up, its memory stays bounded, and a valid command is still reported.
// Some claim to come from a writer the service has matched, or from its
// discovery writer, so that they reach the readers themselves.
#include "BusPeer.h"
#include "Moxel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using namespace moxel_test;

namespace {

constexpr uint32_t service_domain = 0;
// Domain 0's unicast ports on one host: 7410 + 2 * participant id (discovery)
// and one above (user data), for the participant ids the clients use.
constexpr uint16_t first_port = 7410;
constexpr uint16_t port_count = 2 * 64;

using Bytes = std::vector<uint8_t>;

/// A GUID prefix ("01.0f.…", 12 bytes) and entity id ("0.0.1.4") from a log line.
struct Guid
{
    Bytes prefix;
    Bytes entity;
};

Bytes parse_dotted_hex(const std::string& text)
{
    Bytes bytes;
    std::size_t start = 0;
    while (start <= text.size())
    {
        const std::size_t dot = text.find('.', start);
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(start, dot - start), nullptr, 16)));
        if (dot == std::string::npos)
        {
            break;
        }
        start = dot + 1;
    }
    return bytes;
}

/// Records the in-test publisher's log, where its own and the service's GUIDs appear.
class GuidLog
{
public:
    Moxel::LogFunction function()
    {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            added_.notify_all();
        };
    }

    /// The first line that matches, waiting for it up to 5 s: a match is
    /// counted before its line is logged.
    std::optional<Guid> find(const std::regex& pattern) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Guid> found;
        added_.wait_for(lock, std::chrono::seconds(5), [&] {
            std::smatch match;
            for (const auto& line : lines_)
            {
                if (std::regex_search(line, match, pattern))
                {
                    found = Guid{parse_dotted_hex(match[1]), match.size() > 2 ? parse_dotted_hex(match[2]) : Bytes{}};
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> lines_;
};

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void append_u16(Bytes& out, uint16_t value) { append(out, {uint8_t(value), uint8_t(value >> 8)}); }

void append_u32(Bytes& out, uint32_t value)
{
    append(out, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

Bytes rtps_header(const Bytes& sender_prefix)
{
    Bytes header{'R', 'T', 'P', 'S', 2, 3, 0x01, 0x0f};
    append(header, sender_prefix);
    return header;
}

// Submessage header: id, flags (little-endian), length of what follows.
void append_submessage(Bytes& out, uint8_t id, uint8_t flags, const Bytes& body)
{
    append(out, {id, uint8_t(flags | 0x01)});
    append_u16(out, static_cast<uint16_t>(body.size()));
    append(out, body);
}

/// The malformed datagrams, each kind in turn.
class Garbage
{
public:
    Garbage(Guid writer, Guid reader) : writer_(std::move(writer)), reader_(std::move(reader)) {}

    Bytes next(uint32_t index)
    {
        switch (index % 6)
        {
        case 0:  // random bytes
            return random_bytes(1 + index % 1400);
        case 1:  // a truncated RTPS header
        {
            Bytes bytes = rtps_header(writer_.prefix);
            bytes.resize(4 + index % 16);
            return bytes;
        }
        case 2:  // a valid header, then garbage submessages
        {
            Bytes bytes = rtps_header(writer_.prefix);
            append(bytes, random_bytes(4 + index % 200));
            return bytes;
        }
        case 3:  // a fragment of a sample that claims 4 GiB, from a matched writer
            return huge_fragment(reader_.entity, writer_.entity, index);
        case 4:  // the same to the discovery reader of publications, as if from its writer
            return huge_fragment({0x00, 0x00, 0x03, 0xc7}, {0x00, 0x00, 0x03, 0xc2}, index);
        default:  // a whole sample whose first text claims 4 GiB
        {
            Bytes bytes = rtps_header(writer_.prefix);
            append_submessage(bytes, 0x0e, 0, reader_.prefix);
            Bytes data;
            append_u16(data, 0);
            append_u16(data, 16);
            append(data, reader_.entity);
            append(data, writer_.entity);
            append_u32(data, 0);
            append_u32(data, 5000 + index);
            append(data, {0x00, 0x01, 0x00, 0x00});  // CDR_LE
            append_u32(data, 0xFFFFFFF0u);
            append(data, random_bytes(32));
            append_submessage(bytes, 0x15, 0x04, data);  // DATA with payload
            return bytes;
        }
        }
    }

private:
    Bytes huge_fragment(const Bytes& reader_entity, const Bytes& writer_entity, uint32_t index)
    {
        Bytes bytes = rtps_header(writer_.prefix);
        append_submessage(bytes, 0x0e, 0, reader_.prefix);  // INFO_DST
        Bytes frag;
        append_u16(frag, 0);
        append_u16(frag, 28);  // octetsToInlineQos
        append(frag, reader_entity);
        append(frag, writer_entity);
        append_u32(frag, 0);
        append_u32(frag, 1000 + index);  // sequence number
        append_u32(frag, 1 + index % 4);  // first fragment
        append_u16(frag, 1);
        append_u16(frag, 1024);
        append_u32(frag, 0xFFFFFFFFu);  // sample size
        append(frag, random_bytes(1024));
        append_submessage(bytes, 0x16, 0, frag);  // DATA_FRAG
        return bytes;
    }

    Bytes random_bytes(std::size_t count)
    {
        Bytes bytes(count);
        for (auto& byte : bytes)
        {
            byte = static_cast<uint8_t>(random_());
        }
        return bytes;
    }

    Guid writer_, reader_;
    std::mt19937 random_{20261222};
};

std::optional<long> rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
        {
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

TEST(MalformedDatagrams, ServiceStaysUpBoundedAndStillReportsAValidCommand)
{
    auto service = start_vesk_service();
    GuidLog log;
    Moxel publisher(service_domain, Moxel::default_client_setting, "Pold_Service", log.function());
    publisher.create_pub("Command");
    ASSERT_TRUE(publisher.wait_for_subscribers("Command", 1, 10s));
    const auto writer = log.find(std::regex(R"(created on domain 0 \(guid prefix ([0-9a-f.]+)\))"));
    const auto reader = log.find(
        std::regex(R"(publisher on "Command" matched reader ([0-9a-f.]+)\|([0-9a-f.]+) of participant "Vesk_Service")"));
    ASSERT_TRUE(writer && reader) << "the GUIDs did not show in the log";
    // The client's first writer; its entity id is fixed by creation order.
    Guid writer_guid{writer->prefix, {0x00, 0x00, 0x01, 0x03}};

    // One valid command first, as any running service has had: its reader's
    // pool then holds a buffer that a later sample may be given.
    uint8_t first = 1;
    publisher.publish("Command", "Pold_Service", "Vesk_Service", "command", &first, 1, "", "");
    ASSERT_TRUE(service->wait_for_line_containing("Data (1 bytes): 1", 10s));

    [[maybe_unused]] const long rss_before = rss_kib(service->pid()).value_or(0);
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Garbage garbage(writer_guid, *reader);
    for (uint32_t i = 0; i < 10000; ++i)
    {
        const Bytes datagram = garbage.next(i);
        target.sin_port = htons(static_cast<uint16_t>(first_port + i % port_count));
        sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    close(sock);

    // A valid command from a new sender is still reported.
    ASSERT_EQ(run_send(service_domain, {"Command", "--source", "Pold_Service", "--dest", "Vesk_Service", "--data",
                                        "0BAD"}),
              0);
    EXPECT_TRUE(service->wait_for_line_containing("Data (2 bytes): B, AD", 10s));
    ASSERT_FALSE(service->wait_exit(0ms)) << "vesk_service ended";
#if !defined(__SANITIZE_ADDRESS__)
    // Fast DDS reserves the 4 GiB a fragment claims without touching it;
    // AddressSanitizer marks the shadow of each such block when it is freed
    // (512 MiB a block), so the bound holds for the service as built, not
    // under the sanitizer.
    const long rss_after = rss_kib(service->pid()).value_or(0);
    EXPECT_LT(rss_after - rss_before, 64 * 1024) << "RSS grew from " << rss_before << " to " << rss_after << " KiB";
#endif
}

}  // namespace
