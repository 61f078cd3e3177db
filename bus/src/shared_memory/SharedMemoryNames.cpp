#include "shared_memory/SharedMemoryNames.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace moxel::detail {
namespace {

constexpr std::string_view prefix = "fastrtps_";
constexpr std::string_view port_word = "port";
constexpr std::string_view lock_suffix = "_el";
constexpr std::string_view semaphore_prefix = "sem.";
constexpr std::string_view mutex_suffix = "_mutex";
constexpr std::size_t segment_id_digits = 16;
// Port numbers are 16-bit; more digits than that are no Fast DDS port.
constexpr std::size_t max_port_digits = 5;

bool starts_with(std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool ends_with(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool all_of(std::string_view text, int (*predicate)(int))
{
    return std::all_of(text.begin(), text.end(), [predicate](char c) { return predicate(static_cast<unsigned char>(c)) != 0; });
}

// "port<N>", where N is a port number; false for anything else.
bool parse_port(std::string_view text, uint32_t& port)
{
    if (!starts_with(text, port_word))
    {
        return false;
    }
    const std::string_view digits = text.substr(port_word.size());
    if (digits.empty() || digits.size() > max_port_digits || !all_of(digits, std::isdigit))
    {
        return false;
    }
    port = 0;
    for (const char digit : digits)
    {
        port = port * 10 + static_cast<uint32_t>(digit - '0');
    }
    return port <= 65535;
}

}  // namespace

SharedMemoryName classify_shared_memory_name(const std::string& name)
{
    SharedMemoryName result;
    std::string_view text = name;
    SharedMemoryName::Kind port_kind = SharedMemoryName::Kind::port;
    bool locked = false;

    if (starts_with(text, semaphore_prefix))
    {
        text.remove_prefix(semaphore_prefix.size());
        if (!ends_with(text, mutex_suffix))
        {
            return result;
        }
        text.remove_suffix(mutex_suffix.size());
        port_kind = SharedMemoryName::Kind::port_mutex;
    }
    else if (ends_with(text, lock_suffix))
    {
        text.remove_suffix(lock_suffix.size());
        port_kind = SharedMemoryName::Kind::port_lock;
        locked = true;
    }
    if (!starts_with(text, prefix))
    {
        return result;
    }
    const std::string_view rest = text.substr(prefix.size());

    uint32_t port = 0;
    if (parse_port(rest, port))
    {
        result.kind = port_kind;
        result.port = port;
        result.base = std::string(text);
    }
    else if (port_kind != SharedMemoryName::Kind::port_mutex && rest.size() == segment_id_digits &&
             all_of(rest, std::isxdigit))
    {
        result.kind = locked ? SharedMemoryName::Kind::segment_lock : SharedMemoryName::Kind::segment;
        result.base = std::string(text);
    }
    return result;
}

}  // namespace moxel::detail
