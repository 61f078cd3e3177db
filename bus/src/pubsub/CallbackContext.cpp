#include "pubsub/CallbackContext.h"

#include "moxel/Errors.h"

namespace moxel::detail {

thread_local int CallbackContext::latency_callbacks_ = 0;
thread_local int CallbackContext::publishes_ = 0;

void CallbackContext::refuse_in_latency_callback(const std::string& what)
{
    if (in_latency_callback())
    {
        throw moxel::ForbiddenInCallback(
            what + " was called inside a callback of a latency-mode client (moxel::Delivery::receive_thread), which "
                   "runs on the thread that brings the participant's messages, acknowledgments and discovery: it "
                   "may not wait or create endpoints or clients there; nothing was done");
    }
}

}  // namespace moxel::detail
