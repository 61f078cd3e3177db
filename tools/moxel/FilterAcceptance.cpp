#include "FilterAcceptance.h"

#include "wire/FieldFilter.h"

#include <BusMessage.h>
#include <BusMessagePubSubTypes.h>

#include <fastdds/rtps/common/SerializedPayload.h>

#include <algorithm>
#include <regex>

namespace moxel::tool {
namespace {

eprosima::fastrtps::rtps::SerializedPayload_t serialized(const base::Message& message)
{
    moxel::BusMessage sample;
    sample.source(message.source);
    sample.dest(message.dest);
    sample.type(message.type);
    sample.aux1(message.aux1);
    sample.aux2(message.aux2);
    sample.data(message.data);
    moxel::BusMessagePubSubType type;
    eprosima::fastrtps::rtps::SerializedPayload_t payload(type.getSerializedSizeProvider(&sample)());
    type.serialize(&sample, &payload);
    return payload;
}

std::string described(const moxel::BusEndpoint& reader)
{
    std::string text = reader.filter_expression;
    for (std::size_t i = 0; i < reader.filter_parameters.size(); ++i)
    {
        text += (i == 0 ? " with %" : ", %") + std::to_string(i) + " = " + reader.filter_parameters[i];
    }
    return text;
}

// The message's fields that the refusing filters name, as "dest 'x'".
std::string named_fields(const std::vector<std::string>& filters, const base::Message& message)
{
    std::string text;
    for (const auto& [name, value] : message.named_texts())
    {
        const std::regex word(std::string("\\b") + name + "\\b", std::regex::icase);
        const bool named = std::any_of(filters.begin(), filters.end(),
                                       [&](const std::string& filter) { return std::regex_search(filter, word); });
        if (named)
        {
            text += (text.empty() ? "" : ", ") + std::string(name) + " '" + *value + "'";
        }
    }
    return text.empty() ? "the message" : text;
}

}  // namespace

FilterAcceptance judge_acceptance(const moxel::BusSnapshot& snapshot, const base::Message& message)
{
    FilterAcceptance acceptance;
    const auto found = snapshot.topics.find(message.topic);
    if (found == snapshot.topics.end())
    {
        return acceptance;
    }
    const auto payload = serialized(message);
    for (const auto& endpoint : found->second.endpoints)
    {
        if (endpoint.is_writer || endpoint.companion)
        {
            continue;
        }
        ++acceptance.subscriptions;
        if (endpoint.filter_expression.empty())
        {
            ++acceptance.accepting;
            continue;
        }
        const auto filter = moxel::detail::FieldFilter::compile(endpoint.filter_expression, endpoint.filter_parameters);
        if (!filter)
        {
            ++acceptance.undecided;
        }
        else if (filter->accepts(payload.data, payload.length))
        {
            ++acceptance.accepting;
        }
        else
        {
            acceptance.refusing_filters.push_back(described(endpoint));
        }
    }
    // Members of one name come in no fixed order.
    std::sort(acceptance.refusing_filters.begin(), acceptance.refusing_filters.end());
    return acceptance;
}

std::string refusal_sentence(const FilterAcceptance& acceptance, const base::Message& message)
{
    const std::string& topic = message.topic;
    const std::string fields = named_fields(acceptance.refusing_filters, message);
    if (acceptance.subscriptions == 1)
    {
        return "1 subscription on \"" + topic + "\" matched; its filter " + acceptance.refusing_filters.front() +
               " does not accept " + fields;
    }
    std::string filters;
    for (const auto& filter : acceptance.refusing_filters)
    {
        filters += (filters.empty() ? "" : "; ") + filter;
    }
    return std::to_string(acceptance.subscriptions) + " subscriptions on \"" + topic +
           "\" matched; none of their filters (" + filters + ") accepts " + fields;
}

}  // namespace moxel::tool
