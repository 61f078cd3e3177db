#include "McapSource.h"

#include "McapFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace moxel::record::detail {

namespace {

constexpr std::size_t window_size = std::size_t(1) << 20;

}  // namespace

FileSource::FileSource(int fd, std::string path, uint64_t length) : fd_(fd), path_(std::move(path))
{
    struct stat status = {};
    if (::fstat(fd_, &status) != 0)
    {
        throw McapError("cannot read " + path_ + ": " + std::strerror(errno));
    }
    size_ = std::min(uint64_t(status.st_size), length);
}

const uint8_t* FileSource::view(uint64_t offset, std::size_t length)
{
    if (offset >= window_start_ && offset - window_start_ + length <= window_.size())
    {
        return window_.data() + (offset - window_start_);
    }
    const std::size_t wanted = std::size_t(std::min<uint64_t>(std::max(length, window_size), size_ - offset));
    if (wanted <= window_size && window_.capacity() > 4 * window_size)
    {
        // A large chunk's bytes are not kept once small records follow it.
        std::vector<uint8_t>().swap(window_);
    }
    window_.resize(wanted);
    window_start_ = offset;
    std::size_t done = 0;
    while (done < wanted)
    {
        const ssize_t got = ::pread(fd_, window_.data() + done, wanted - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            const std::string reason = got < 0 ? std::strerror(errno) : "it became shorter while it was read";
            window_.clear();
            throw McapError("cannot read " + path_ + " at byte " + std::to_string(offset + done) + ": " + reason);
        }
        done += std::size_t(got);
    }
    return window_.data();
}

}  // namespace moxel::record::detail
