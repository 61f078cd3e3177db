#pragma once

#include <cstdint>
#include <string>

namespace moxel::detail {

/// What a Moxel member says of itself in DDS user data, where other members
/// read it: its endpoints' role and history ("moxel role=<role>
/// history=keep-all,<depth>"), a secure participant's governance ("moxel
/// governance=<hash>") and the client it belongs to ("client=<token>"). Other programs' user data does not begin with "moxel".

/// The user data a Moxel endpoint announces: "moxel role=<role> history=keep-all,<depth>".
std::string moxel_user_data(const char* role, int32_t history_depth);

/// The value of `key` in a Moxel endpoint's user data; "" when it has none
/// (an endpoint of another program).
std::string moxel_user_data_value(const std::string& user_data, const std::string& key);

/// `user_data` with the word "<key>=<value>" added ("moxel <key>=<value>"
/// when it was empty).
std::string with_moxel_word(const std::string& user_data, const std::string& key, const std::string& value);

/// The user-data role of a companion reader.
constexpr const char* companion_role = "companion";

}  // namespace moxel::detail
