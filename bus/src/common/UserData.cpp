#include "common/UserData.h"

#include <sstream>

namespace moxel::detail {
namespace {

constexpr const char* moxel_marker = "moxel";

}  // namespace

std::string moxel_user_data(const char* role, int32_t history_depth)
{
    return std::string(moxel_marker) + " role=" + role + " history=keep-all," + std::to_string(history_depth);
}

std::string with_moxel_word(const std::string& user_data, const std::string& key, const std::string& value)
{
    return (user_data.empty() ? std::string(moxel_marker) : user_data) + " " + key + "=" + value;
}

std::string moxel_user_data_value(const std::string& user_data, const std::string& key)
{
    std::istringstream words(user_data);
    std::string word;
    if (!(words >> word) || word != moxel_marker)
    {
        return "";
    }
    while (words >> word)
    {
        if (word.compare(0, key.size() + 1, key + "=") == 0)
        {
            return word.substr(key.size() + 1);
        }
    }
    return "";
}

}  // namespace moxel::detail
