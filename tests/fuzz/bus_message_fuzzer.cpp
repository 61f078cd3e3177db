// Fuzzes what a bus member does with the bytes of a sample from the wire:
// the client's reader of a whole message, the bus filter that reads the text
// fields straight from the same bytes, and the generated type support's
// deserialization. All must take any input without a fault; the client's
// readers agree with each other, and what the client reads as a whole
// message the generated code reads alike.
#include "wire/FieldFilter.h"
#include "wire/WireMessage.h"

#include <BusMessagePubSubTypes.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fastdds/rtps/common/SerializedPayload.h>

namespace {

const moxel::detail::FieldFilter& filter()
{
    static const auto compiled =
        moxel::detail::FieldFilter::compile("(dest = 'Vesk_Service' OR source <> %0) AND type = 'command'", {"'x'"});
    return *compiled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The filter's own reader of the wire bytes, and the client's.
    std::string_view fields[moxel::detail::text_field_count];
    const bool texts_read =
        moxel::detail::read_text_fields(data, size, moxel::detail::text_field_count, fields).empty();
    (void)filter().accepts(data, size);
    moxel::BusMessage exact;
    const bool read_exactly = moxel::detail::read_bus_message(data, size, exact).empty();
    if (read_exactly && (!texts_read || fields[1] != exact.dest()))
    {
        __builtin_trap();
    }

    // The generated type support, as a reader runs it on each sample.
    eprosima::fastrtps::rtps::SerializedPayload_t payload(static_cast<uint32_t>(size));
    if (size > 0)
    {
        // An empty payload has no buffer at all.
        std::memcpy(payload.data, data, size);
    }
    payload.length = static_cast<uint32_t>(size);
    moxel::BusMessagePubSubType type;
    moxel::BusMessage message;
    bool deserialized = false;
    try
    {
        deserialized = type.deserialize(&payload, &message);
    }
    catch (const std::exception&)
    {
        // Fast CDR reports truncated input by throwing NotEnoughMemoryException.
    }
    // What the client reads exactly as XCDR1, the generated code reads into
    // the same message. (The generated code takes more: a text without its
    // NUL, a length of 0; and it throws at XCDR2's identifiers.)
    const bool xcdr1 = size >= 2 && data[1] <= 0x01;
    if (read_exactly && xcdr1 && (!deserialized || !(message == exact)))
    {
        __builtin_trap();
    }
    return 0;
}
