#include "RecordFiles.h"

namespace moxel::record {

std::unique_ptr<RecordSink> McapFiles::create(const std::string& path)
{
    auto writer = std::make_unique<McapWriter>(path, options_);
    if (!made_one_)
    {
        // A split recording goes on in files of other names: while it runs,
        // the lock of its first one stands for it.
        first_file_lock_ = writer->lock();
        made_one_ = true;
    }
    return writer;
}

}  // namespace moxel::record
