#pragma once

#include "wire/WireMessage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fastdds/dds/topic/IContentFilter.hpp>
#include <fastdds/dds/topic/IContentFilterFactory.hpp>

namespace moxel::detail {

/// A content filter over the text fields of BusMessage, evaluated straight
/// from the serialized bytes: comparisons of a field with a quoted literal or
/// a %n parameter by = or <>, joined by AND / OR, with parentheses.
///
/// Fast DDS's built-in DDS-SQL filter deserializes every sample into dynamic
/// data before it evaluates anything; for the forms above this one costs a
/// few string compares, whatever the size of the payload.
class FieldFilter final : public eprosima::fastdds::dds::IContentFilter
{
public:
    /// Compiles `expression`; nullopt when it uses anything beyond the forms
    /// above (those go to DDS-SQL, which knows the whole grammar).
    static std::optional<FieldFilter> compile(const std::string& expression,
                                              const std::vector<std::string>& parameters);

    /// Whether a serialized BusMessage passes. Bytes whose texts cannot be
    /// read pass too: the subscription drops them as malformed, counts them
    /// and names their writer, which a filter cannot.
    bool accepts(const uint8_t* bytes, std::size_t length) const;

    bool evaluate(const SerializedPayload& payload, const FilterSampleInfo& sample_info,
                  const GUID_t& reader_guid) const override;

    struct Node
    {
        enum class Kind { equal, not_equal, all_of, any_of } kind;
        TextField field{};
        std::string value;
        std::vector<Node> children;
    };

private:
    explicit FieldFilter(Node root);

    bool evaluate_node(const Node& node, const std::string_view* fields) const;

    Node root_;
    std::size_t fields_needed_ = 0;
};

/// Creates FieldFilter instances for the content-filtered topics of one
/// participant. Registered under `class_name`.
class FieldFilterFactory final : public eprosima::fastdds::dds::IContentFilterFactory
{
public:
    static constexpr const char* class_name = "MOXEL_FIELDS";

    ReturnCode_t create_content_filter(const char* filter_class_name, const char* type_name,
                                       const eprosima::fastdds::dds::TopicDataType* data_type,
                                       const char* filter_expression, const ParameterSeq& filter_parameters,
                                       eprosima::fastdds::dds::IContentFilter*& filter_instance) override;

    ReturnCode_t delete_content_filter(const char* filter_class_name,
                                       eprosima::fastdds::dds::IContentFilter* filter_instance) override;
};

}  // namespace moxel::detail
