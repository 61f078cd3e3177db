#include "ServiceArguments.h"
#include "ServiceLoop.h"
#include "StopSignals.h"
#include "VeskS.h"

#include <cstdint>

int main(int argc, char** argv)
{
    static uint8_t payload[] = {0x55, 0xAA, 0x55, 0xAA};
    const uint16_t length = 4;
    const char* const target = "Pold_Service";

    if (const auto exit_status = VeskS_answer_arguments(argc, argv))
    {
        return *exit_status;
    }
    // Before the bus client starts its threads, which inherit the blocked signals.
    const int stop_fd = VeskS_take_stop_signals();
    VeskS_init(0, "Vesk_Service");
    VeskS_run(stop_fd, payload, target, length);
    VeskS_end();
    return 0;
}
