#include "VeskS.h"

#include <chrono>
#include <cstdint>
#include <thread>

int main()
{
    static uint8_t payload[] = {0x55, 0xAA, 0x55, 0xAA};
    const uint16_t length = 4;
    const char* const target = "Pold_Service";

    VeskS_init(0, "Vesk_Service");
    for (;;)
    {
        VeskS_command_Pub(payload, target, length);
        // sleep_for resumes after a signal for the time that remains.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}
