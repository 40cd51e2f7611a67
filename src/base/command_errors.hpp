// The texts with which a call of a command is refused before its body runs: an unknown name and
// an argument that is missing or does not read. The desktop layer and the application's command
// table give the same texts. Each quotes the call's own inputs (the name, an argument's key) by a
// short prefix only, so a name of a megabyte comes back as its first characters.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// "Command {command} not found".
std::string command_not_found_text(std::string_view command);

// "invalid args `{key}` for command `{command}`: {description}".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view description);

// The same for the arguments as a whole: "invalid args for command `{command}`: {description}".
std::string invalid_args_text(std::string_view command, std::string_view description);

// "invalid args `{key}` for command `{command}`: command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

}  // namespace quorvane
