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
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Whole lines reach the output at once: a report's three lines in one write.
    if (text.find('\n') != std::string_view::npos)
    {
        std::cout.flush();
    }
}
