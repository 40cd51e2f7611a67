// Worker results that are not read as typed records are read key by key: a flag counts only when
// it holds exactly the expected JSON boolean.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace quorvane {

// True when `result` is an object whose `key` holds the JSON boolean `expected`; a missing key,
// another type or another value, or a result that is no object, is false.
inline bool reply_flag_is(const nlohmann::json& result, std::string_view key, bool expected) {
    if (!result.is_object()) {
        return false;
    }
    const auto found = result.find(key);
    return found != result.end() && found->is_boolean() && found->get<bool>() == expected;
}

}  // namespace quorvane
