// The per-operation time limits of worker requests, chosen by the time-out profile.
#pragma once

#include <chrono>

#include "domain.hpp"

namespace quorvane {

struct OperationTimeouts {
    std::chrono::seconds device_query{35};       // discover, inspect, status, pause, resume
    std::chrono::seconds trust{35};              // pair
    std::chrono::seconds prepare_services{150};  // prepare
    std::chrono::seconds location_start{45};     // start_location
    std::chrono::seconds location_clear{30};     // clear_location

    static OperationTimeouts for_profile(TimeoutProfile profile) {
        using std::chrono::seconds;
        if (profile == TimeoutProfile::Patient) {
            return {seconds(40), seconds(70), seconds(300), seconds(90), seconds(90)};
        }
        return {};
    }
    bool operator==(const OperationTimeouts&) const = default;
};

// The "shutdown" request has a fixed limit of its own, whatever the profile.
inline constexpr std::chrono::seconds kShutdownRequestLimit{8};

}  // namespace quorvane
