#pragma once

#include "Moxel.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace moxel_test {

/// What the service did with its bus client, recorded by the stand-in Moxel
/// that unit tests link instead of libmoxel.
struct Recording
{
    struct Construction
    {
        uint32_t domain_id;
        uint16_t client_setting;
        std::string participant_name;
    };
    struct Subscription
    {
        std::string topic;
        Moxel::MessageFunction on_message;
        std::string filter_expression;
        std::vector<std::string> filter_parameters;
    };
    struct Publish
    {
        std::string topic, source, dest, type;
        void* data;
        uint64_t length;
        std::string aux1, aux2;
        std::vector<uint8_t> bytes;
    };

    std::vector<Construction> constructions;
    std::vector<std::string> publishers;
    std::vector<Subscription> subscriptions;
    std::vector<Publish> publishes;
    Moxel::LogFunction log;
    /// Clients destroyed.
    int destructions = 0;

    /// When set, runs at the start of each publish (to hold the caller there, say).
    std::function<void()> on_publish;

    /// When set, the next construction throws std::runtime_error.
    bool fail_next_construction = false;
};

/// The process's recording; cleared by reset().
Recording& recording();
void reset_recording();

}  // namespace moxel_test
