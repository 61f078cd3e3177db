// Samples under the wire type's name whose bytes are not one message: a raw
// Fast DDS writer sends each as it stands. The subscription drops each, counts
// it and logs it with the writer and what was wrong; a valid message after
// them is delivered, and nothing else reaches the callback.
#include "BusPeer.h"
#include "BusTest.h"
#include "common/LogSink.h"
#include "participant/Participant.h"
#include "pubsub/EndpointQos.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <thread>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

using namespace moxel_test;
using namespace eprosima::fastdds::dds;
using Bytes = std::vector<uint8_t>;

namespace {

/// Writes whatever bytes it is given as the sample, header included.
class RawBytesType : public TopicDataType
{
public:
    RawBytesType()
    {
        // Fast DDS matches endpoints on topic name and type name, so this must equal the name
        // given to create_topic below and the one the subscriptions' readers use.
        setName("moxel::BusMessage");
        // Declares 1 MiB as the largest sample. serialize() copies without comparing against it,
        // so samples must stay below; the ones built here are under 100 bytes.
        m_typeSize = 1u << 20;
        m_isGetKeyDefined = false;
    }

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override
    {
        // `data` is the Bytes that send() hands to DataWriter::write.
        const Bytes& bytes = *static_cast<Bytes*>(data);
        std::memcpy(payload->data, bytes.data(), bytes.size());
        // The length counts the four encapsulation bytes too. They come from the sample and are
        // not written here, which is what lets a case send a wrong header.
        payload->length = static_cast<uint32_t>(bytes.size());
        return true;
    }

    // Nothing here reads with this type, so refusing is enough.
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t*, void*) override { return false; }

    std::function<uint32_t()> getSerializedSizeProvider(void* data) override
    {
        // Captures the pointer, not the size: the sample must still exist when Fast DDS calls
        // this, as it does during write().
        return [data] { return static_cast<uint32_t>(static_cast<Bytes*>(data)->size()); };
    }

    void* createData() override { return new Bytes(); }
    void deleteData(void* data) override { delete static_cast<Bytes*>(data); }
    bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

/// The bytes of a command to Vesk_Service: texts and payload as CDR lays
/// them out, little-endian, with a length field that each case may replace.
struct Layout
{
    // In wire order, source first. Index 1 is dest, which bytes() relies on when it leaves out the
    // NUL.
    std::vector<std::string> texts{"Pold_Service", "Vesk_Service", "command", "", ""};
    Bytes payload{0x55, 0xAA, 0x55, 0xAA};
    // Replaces only the number in the length field. The payload bytes stay as they are, so the
    // claim and the content disagree.
    std::optional<uint32_t> payload_count;
    bool terminate_dest = true;
    std::size_t trailing = 0;

    // With the defaults this gives 80 bytes: a 4-byte header, then five texts and the payload,
    // each behind an aligned 32-bit length.
    Bytes bytes() const
    {
        Bytes out{0x00, 0x01, 0x00, 0x00};
        auto length = [&out](uint32_t value) {
            // CDR aligns relative to the body, hence the 4 header bytes taken off. The source
            // takes 4 + 13 = 17 body bytes, so three zeros follow and the length of dest starts at
            // body offset 20.
            while ((out.size() - 4) % 4 != 0)
            {
                out.push_back(0);
            }
            for (int i = 0; i < 4; ++i)
            {
                out.push_back(static_cast<uint8_t>(value >> (8 * i)));
            }
        };
        for (std::size_t i = 0; i < texts.size(); ++i)
        {
            const bool terminated = i != 1 || terminate_dest;
            // A CDR string's length includes its NUL: 13 for "Vesk_Service", 1 for an empty text.
            // Without the NUL dest claims 12 and has 12, so the length is honest and only the
            // terminator is missing.
            length(static_cast<uint32_t>(texts[i].size() + terminated));
            out.insert(out.end(), texts[i].begin(), texts[i].end());
            if (terminated)
            {
                out.push_back(0);
            }
        }
        length(payload_count.value_or(static_cast<uint32_t>(payload.size())));
        out.insert(out.end(), payload.begin(), payload.end());
        out.insert(out.end(), trailing, 0xEE);
        return out;
    }
};

struct MalformedCase
{
    const char* name;
    Bytes bytes;
    // Searched for as a substring of the log line, so a part of the message is enough.
    const char* logged;
};

Layout with(std::function<void(Layout&)> change)
{
    Layout layout;
    change(layout);
    return layout;
}

std::vector<MalformedCase> malformed_cases()
{
    Bytes parameter_list = Layout().bytes();
    // Turns the header from CDR_LE into PL_CDR_LE; the body behind it remains a valid message.
    parameter_list[1] = 0x03;
    Bytes cut = Layout().bytes();
    // The length of dest occupies bytes 24 to 27, so 30 bytes leave two of the 13 it claims.
    cut.resize(30);
    // The payload starts at body offset 72. In 32-bit arithmetic 72 + 0xFFFFFFF0 wraps to 56, and
    // 0x80000000 is negative when signed, so a bounds check computed that way would let both
    // through.
    return {
        {"payload length 0xFFFFFFF0", with([](Layout& l) { l.payload_count = 0xFFFFFFF0; }).bytes(),
         "field data claims 4294967280 bytes"},
        {"payload length 0x80000000", with([](Layout& l) { l.payload_count = 0x80000000; }).bytes(),
         "field data claims 2147483648 bytes"},
        {"dest without its NUL", with([](Layout& l) { l.terminate_dest = false; }).bytes(),
         "field dest ends without its terminating NUL"},
        {"trailing garbage", with([](Layout& l) { l.trailing = 8; }).bytes(), "8 bytes follow the last field"},
        {"parameter-list encapsulation", parameter_list, "is not plain CDR"},
        {"cut short", cut, "field dest claims"},
    };
}

/// A raw participant on `domain` whose writers send bytes as they stand.
class RawWriters
{
public:
    explicit RawWriters(uint32_t domain) : participant_(domain, "raw-writer", log_)
    {
        // Must come before create_topic, which looks the type up by its registered name.
        type_.register_type(participant_.get());
        topic_ = participant_->create_topic("Command", "moxel::BusMessage", TOPIC_QOS_DEFAULT);
        publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
    }

    /// Sends `bytes` from a writer of its own, once it has matched a reader,
    /// and waits for the acknowledgment; the writer's GUID as the client logs it.
    std::string send_from_new_writer(Bytes bytes) { return send({std::move(bytes)}); }

    /// `twice` two times, then `once`, from one new writer.
    std::string send_two_then_one(const Bytes& twice, const Bytes& once) { return send({twice, twice, once}); }

private:
    // Each call creates a new writer, so the returned GUID singles out the log lines of these
    // samples alone.
    std::string send(std::vector<Bytes> samples)
    {
        DataWriter* writer = publisher_->create_datawriter(topic_, moxel::detail::writer_qos(3000));
        EXPECT_NE(writer, nullptr);
        PublicationMatchedStatus status;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (writer->get_publication_matched_status(status) == ReturnCode_t::RETCODE_OK && status.current_count == 0 &&
               std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(10ms);
        }
        // ASSERT_ macros need a function returning void, so a timeout is recorded here and the
        // samples are written all the same.
        EXPECT_GT(status.current_count, 0) << "no reader matched the raw writer";
        for (Bytes& bytes : samples)
        {
            EXPECT_TRUE(writer->write(&bytes));
        }
        // An acknowledgment means the samples reached the matched readers, not that the
        // subscriptions have examined them; the test therefore still waits for log lines and
        // counts.
        EXPECT_EQ(writer->wait_for_acknowledgments({10, 0}), ReturnCode_t::RETCODE_OK);
        std::ostringstream guid;
        guid << writer->guid();
        return guid.str();
    }

    // Declared before participant_, whose constructor takes it: members are initialized in the
    // order of declaration.
    moxel::detail::LogSink log_{quiet};
    moxel::detail::Participant participant_;
    TypeSupport type_{new RawBytesType()};
    Topic* topic_ = nullptr;
    Publisher* publisher_ = nullptr;
};

TEST(MalformedSamples, AreDroppedCountedAndLoggedWithTheirWriterAndAValidOneAfterThemIsDelivered)
{
    const uint32_t domain = test_domain();
    LogRecord log;
    auto client = make_client(domain, "Vesk_Service", log.function());
    Inbox filtered;
    Inbox unfiltered;
    // The malformed samples must be reported by this subscription as well, not silently discarded
    // because the filter cannot read their dest.
    client->create_sub("Command", filtered.callback(), "dest = 'Vesk_Service'", {});
    client->create_sub("Command", unfiltered.callback(), "", {});

    RawWriters raw(domain);
    const auto cases = malformed_cases();
    for (const auto& c : cases)
    {
        const std::string writer = raw.send_from_new_writer(c.bytes);
        // One line from each of the two subscriptions.
        ASSERT_TRUE(log.wait_for({writer, " dropped message "}, 2, 10s))
            << c.name << ": the drop was not logged by both subscriptions";
        for (const auto& line : log.lines_with({writer, " dropped message "}))
        {
            EXPECT_NE(line.find("a malformed message: "), std::string::npos) << c.name << ": " << line;
            EXPECT_NE(line.find(c.logged), std::string::npos) << c.name << ": " << line;
        }
    }
    // Two more from one writer: logged once, counted twice; then a valid one.
    const std::string repeated = raw.send_two_then_one(cases[0].bytes, Layout().bytes());

    ASSERT_TRUE(filtered.wait_for(1, 10s)) << "the valid message after the malformed ones was not delivered";
    ASSERT_TRUE(unfiltered.wait_for(1, 10s));
    for (const Inbox* inbox : {&filtered, &unfiltered})
    {
        const auto messages = inbox->messages();
        ASSERT_EQ(messages.size(), 1u) << "a malformed sample reached the callback";
        EXPECT_EQ(messages[0].source, "Pold_Service");
        EXPECT_EQ(messages[0].data, (Bytes{0x55, 0xAA, 0x55, 0xAA}));
    }
    // Six cases and the two repeats make 8, so the two subscriptions together count 16.
    const std::size_t malformed = cases.size() + 2;
    // The sum checked below has no term for pending messages, so it is only compared once none are
    // left.
    ASSERT_TRUE(wait_until([&] { return client->subscription_counts("Command").pending == 0; }, 5s));
    const auto counts = client->subscription_counts("Command");
    EXPECT_EQ(counts.malformed, 2 * malformed) << "each of two subscriptions counts each";
    EXPECT_EQ(counts.delivered, 2u);
    EXPECT_EQ(counts.taken, counts.delivered + counts.dropped());
    // Log lines come on the client's log thread, after the counts.
    EXPECT_TRUE(log.wait_for({repeated, " dropped message "}, 2, 5s));
    // Two malformed samples at two subscriptions are four drops but two lines. The wait above can
    // end at the second line; this checks that there is no third.
    EXPECT_EQ(log.lines_with({repeated, " dropped message "}).size(), 2u)
        << "only the writer's first drop, by each subscription";
}

}  // namespace
