// Fuzzes what a bus member does with the bytes of a sample from the wire:
// the generated type support's deserialization, and the bus filter that reads
// the text fields straight from the same bytes. Both must take any input
// without a fault, and agree on which inputs hold a whole message.
#include "moxel/detail/CdrFields.h"
#include "moxel/detail/FieldFilter.h"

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
    // The filter's own reader of the wire bytes.
    std::string_view fields[moxel::detail::text_field_count];
    const bool texts_read = moxel::detail::read_text_fields(data, size, moxel::detail::text_field_count, fields);
    (void)filter().accepts(data, size);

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
    // Bytes in plain CDR (either byte order) that deserialize into a whole
    // message also hold its five texts. (Fast CDR takes any representation
    // identifier for its byte-order bit alone; the filter takes only these two.)
    const bool plain_cdr = size >= 2 && data[0] == 0 && data[1] <= 1;
    if (deserialized && plain_cdr && !texts_read)
    {
        __builtin_trap();
    }
    return 0;
}
