#include "base/command_errors.hpp"

#include "base/text.hpp"

namespace quorvane {

std::string command_not_found_text(std::string_view command) {
    return "Command " + short_prefix(command) + " not found";
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view description) {
    return "invalid args `" + short_prefix(key) + "` for command `" + short_prefix(command) +
           "`: " + std::string(description);
}

std::string invalid_args_text(std::string_view command, std::string_view description) {
    return "invalid args for command `" + short_prefix(command) + "`: " + std::string(description);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return invalid_args_text(
        command, key,
        "command " + short_prefix(command) + " missing required key " + short_prefix(key));
}

}  // namespace quorvane
