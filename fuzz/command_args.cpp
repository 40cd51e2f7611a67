// A message from the page as the backend reads it, then the command argument readers on its
// arguments. An argument error quotes the bad input by a short prefix only, whatever its size.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/page_message.hpp"
#include "domain.hpp"
#include "json_reader.hpp"

namespace {

constexpr std::size_t kLongestError = 2048;

void check_error_size(std::size_t size) {
    if (size > kLongestError) {
        __builtin_trap();
    }
}

template <class Reader>
void read_argument(const nlohmann::json& args, std::string_view command, std::string_view key,
                   Reader reader) {
    auto read = quorvane::read_ipc_argument(args, command, key, reader);
    if (!read) {
        check_error_size(read.error().message.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The whole check of a call: reading it must never fail other than with its refusal text.
    (void)quorvane::desktop::read_page_call(text, "t");
    const auto page = quorvane::desktop::parse_page_message(text);
    if (page.bad_text) {
        check_error_size(page.bad_text->size());
    }
    const nlohmann::json& message = page.message;
    if (!message.is_object() || !message.contains("args")) {
        return 0;
    }
    const nlohmann::json& args = message["args"];
    read_argument(args, "start_simulation", "request", quorvane::read_simulation_request);
    read_argument(args, "configure_timeouts", "profile", quorvane::read_timeout_profile);
    read_argument(args, "c", "route", quorvane::read_route_points);
    read_argument(args, "c", "plan", quorvane::read_kov_route_plan);
    auto request = quorvane::read_simulation_request(args.is_object() && args.contains("request")
                                                         ? args["request"]
                                                         : args);
    if (request) {
        (void)request->config.validate();
    }
    return 0;
}
