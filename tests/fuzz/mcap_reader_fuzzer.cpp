// Fuzzes the MCAP reader with any bytes: it must read them or refuse them
// with McapError, never fault, and never take more memory than the bytes
// can stand for (the run caps each allocation: -malloc_limit_mb).
#include "McapFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t delivered = 0;
    moxel::record::McapReader::Visitor visitor;
    visitor.on_schema = [&](const moxel::record::Schema&) { ++delivered; };
    visitor.on_channel = [&](const moxel::record::Channel&) { ++delivered; };
    visitor.on_metadata = [&](const std::string&, const std::map<std::string, std::string>&) { ++delivered; };
    visitor.on_message = [&](const moxel::record::Message& message) { delivered += message.data.size(); };
    try
    {
        const moxel::record::ReadSummary summary = moxel::record::read_mcap_bytes(data, size, visitor);
        // What a read says of itself agrees with what it read.
        if (summary.file_size != size || summary.complete != summary.incomplete_reason.empty())
        {
            __builtin_trap();
        }
    }
    catch (const moxel::record::McapError&)
    {
        // Bytes that are not MCAP, named as such.
    }
    return 0;
}
