#include "Crc32.h"

#include <isa-l/crc.h>

namespace moxel::record::detail {

// ISA-L's folding CRC (PCLMULQDQ, AVX-512 where the CPU has it, picked at
// run time): every byte of a recording passes through here once when it is
// written and once when read, and a table-driven CRC took a quarter of the
// recorder's CPU at 64 KiB a message.
void Crc32::update(const uint8_t* bytes, std::size_t length)
{
    if (length > 0)
    {
        value_ = crc32_gzip_refl(value_, bytes, length);
    }
}

uint32_t crc32(const uint8_t* bytes, std::size_t length)
{
    Crc32 crc;
    crc.update(bytes, length);
    return crc.value();
}

}  // namespace moxel::record::detail
