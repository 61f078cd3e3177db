// What the client reads as one message of the wire type, and what it refuses
// (with the reason it logs), byte for byte.
#include "wire/FieldFilter.h"
#include "wire/WireMessage.h"

#include <BusMessagePubSubTypes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using moxel::detail::read_bus_message;

/// Builds the bytes of a sample field by field, as CDR lays them out.
class Sample
{
public:
    explicit Sample(uint8_t identifier = 0x01, uint8_t first = 0x00) : bytes_{first, identifier, 0, 0}
    {
        little_endian_ = (identifier & 1) != 0;
    }

    /// A text with its terminating NUL; `length` overrides the length field.
    Sample& text(const std::string& value, int64_t length = -1, bool terminated = true)
    {
        length_field(length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(value.size() + terminated));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        if (terminated)
        {
            bytes_.push_back(0);
        }
        return *this;
    }

    Sample& octets(const Bytes& value, int64_t count = -1)
    {
        length_field(count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }

    Sample& raw(std::size_t count, uint8_t value = 0)
    {
        bytes_.insert(bytes_.end(), count, value);
        return *this;
    }

    /// The texts of a plain command, to be followed by the payload.
    Sample& command_texts(const std::string& dest = "Vesk_Service")
    {
        return text("Pold_Service").text(dest).text("command").text("").text("");
    }

    Sample& cut(std::size_t length)
    {
        bytes_.resize(length);
        return *this;
    }

    const Bytes& bytes() const { return bytes_; }

private:
    void length_field(uint32_t value)
    {
        while ((bytes_.size() - 4) % 4 != 0)
        {
            bytes_.push_back(0);
        }
        for (int i = 0; i < 4; ++i)
        {
            const int shift = little_endian_ ? 8 * i : 8 * (3 - i);
            bytes_.push_back(static_cast<uint8_t>(value >> shift));
        }
    }

    Bytes bytes_;
    bool little_endian_ = true;
};

struct WireCase
{
    const char* name;
    Bytes bytes;
    /// Part of what read_bus_message says is wrong; "" for a whole message.
    std::string fault;
};

void PrintTo(const WireCase& c, std::ostream* out)
{
    *out << c.name;
}

class WireMessageCase : public ::testing::TestWithParam<WireCase>
{
};

TEST_P(WireMessageCase, IsReadExactly)
{
    const WireCase& c = GetParam();
    moxel::BusMessage message;
    const std::string fault = read_bus_message(c.bytes.data(), c.bytes.size(), message);
    if (c.fault.empty())
    {
        EXPECT_EQ(fault, "");
        EXPECT_EQ(message.source(), "Pold_Service");
        EXPECT_EQ(message.type(), "command");
        EXPECT_EQ(message.data(), (std::vector<uint8_t>{0x55, 0xAA, 0x55, 0xAA}));
    }
    else
    {
        EXPECT_NE(fault.find(c.fault), std::string::npos) << "said: " << fault;
    }
}

const Bytes payload{0x55, 0xAA, 0x55, 0xAA};

INSTANTIATE_TEST_SUITE_P(
    Bytes, WireMessageCase,
    ::testing::Values(
        WireCase{"xcdr1_little_endian", Sample(0x01).command_texts().octets(payload).bytes(), ""},
        WireCase{"xcdr1_big_endian", Sample(0x00).command_texts().octets(payload).bytes(), ""},
        // Cyclone DDS writes these for a final type with XCDR2: the same bytes after the header.
        WireCase{"xcdr2_little_endian", Sample(0x07).command_texts().octets(payload).bytes(), ""},
        WireCase{"xcdr2_big_endian", Sample(0x06).command_texts().octets(payload).bytes(), ""},
        WireCase{"three_bytes_of_padding", Sample().command_texts().octets(payload).raw(3).bytes(), ""},
        WireCase{"four_trailing_bytes", Sample().command_texts().octets(payload).raw(4).bytes(),
                 "4 bytes follow the last field"},
        WireCase{"parameter_list", Sample(0x03).command_texts().octets(payload).bytes(), "00 03 (PL_CDR"},
        WireCase{"delimited_xcdr2", Sample(0x09).command_texts().octets(payload).bytes(), "00 09 (D_CDR2"},
        WireCase{"first_header_byte_set", Sample(0x01, 0x10).command_texts().octets(payload).bytes(),
                 "is not plain CDR"},
        WireCase{"shorter_than_the_header", Bytes{0x00, 0x01}, "shorter than its 4-byte encapsulation header"},
        WireCase{"payload_length_0xFFFFFFF0", Sample().command_texts().octets(payload, 0xFFFFFFF0).bytes(),
                 "field data claims 4294967280 bytes"},
        WireCase{"payload_length_0x80000000", Sample().command_texts().octets(payload, 0x80000000).bytes(),
                 "field data claims 2147483648 bytes"},
        WireCase{"text_length_past_the_end",
                 Sample().text("Pold_Service").text("Vesk_Service", 0xFFFFFFFF).bytes(), "field dest claims"},
        WireCase{"text_without_its_nul",
                 Sample().text("Pold_Service").text("Vesk_Service", -1, false).text("command").text("").text("")
                     .octets(payload).bytes(),
                 "field dest ends without its terminating NUL"},
        WireCase{"text_of_length_0",
                 Sample().text("Pold_Service").text("", 0, false).text("command").text("").text("").octets(payload)
                     .bytes(),
                 "field dest is a text of length 0"},
        WireCase{"text_with_a_nul_inside", Sample().command_texts(std::string("Vesk\0Service", 12)).octets(payload).bytes(),
                 "field dest holds a NUL at position 4"},
        WireCase{"cut_before_the_payload", Sample().command_texts().bytes(), "before the length of field data"}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

TEST(WireMessage, ReadsWhatTheGeneratedTypeSupportWrites)
{
    moxel::BusMessage sent;
    sent.source("Pold_Service");
    sent.dest("Vesk_Service");
    sent.type("command");
    sent.aux1("a");
    sent.aux2("bc");
    sent.data(std::vector<uint8_t>(65535, 0x5A));
    moxel::BusMessagePubSubType type;
    eprosima::fastrtps::rtps::SerializedPayload_t payload(type.getSerializedSizeProvider(&sent)());
    ASSERT_TRUE(type.serialize(&sent, &payload));

    moxel::BusMessage read;
    EXPECT_EQ(read_bus_message(payload.data, payload.length, read), "");
    EXPECT_EQ(read, sent);
}

TEST(WireMessage, TheFilterHandsUnreadableBytesOnForTheSubscriptionToDrop)
{
    const auto filter = moxel::detail::FieldFilter::compile("dest = 'Vesk_Service'", {});
    ASSERT_TRUE(filter);
    const Bytes addressed = Sample().command_texts().octets(payload).bytes();
    const Bytes elsewhere = Sample().command_texts("Pold_Service").octets(payload).bytes();
    const Bytes unreadable = Sample().text("Pold_Service").text("Vesk_Service", 0xFFFF).bytes();
    const Bytes xcdr2 = Sample(0x07).command_texts().octets(payload).bytes();
    EXPECT_TRUE(filter->accepts(addressed.data(), addressed.size()));
    EXPECT_FALSE(filter->accepts(elsewhere.data(), elsewhere.size()));
    EXPECT_TRUE(filter->accepts(unreadable.data(), unreadable.size()));
    EXPECT_TRUE(filter->accepts(xcdr2.data(), xcdr2.size()));
}

}  // namespace
