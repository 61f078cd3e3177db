#include "ServiceConsole.h"

#include <iostream>
#include <mutex>

namespace {

std::mutex& console_mutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void write_console(std::string_view text)
{
    std::lock_guard<std::mutex> lock(console_mutex());
    for (std::size_t start = 0; start < text.size();)
    {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::cout.write(text.data() + start, static_cast<std::streamsize>(end - start));
        if (newline != std::string_view::npos)
        {
            std::cout.flush();
        }
        start = end;
    }
}
