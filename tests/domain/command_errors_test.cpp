// The texts that refuse a call quote what the call brought (its command name, an argument's key)
// by a short prefix: a name of a megabyte must not come back whole.
#include "base/command_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

TEST(CommandErrors, TheCallsInputsAreQuotedByTheirFirst64Characters) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string huge(1 << 20, 'x');
    const std::string cut = std::string(64, 'x') + ellipsis;
    std::string accented;  // 65 two-byte characters: the cut falls between two of them
    for (int i = 0; i < 65; ++i)
        accented += "\xC3\xA9";
    const std::string accented_cut = accented.substr(0, 128) + ellipsis;
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a short name, whole", command_not_found_text("Refresh_device"),
         "Command Refresh_device not found"},
        {"64 characters, whole", command_not_found_text(std::string(64, 'x')),
         "Command " + std::string(64, 'x') + " not found"},
        {"a name of a megabyte", command_not_found_text(huge), "Command " + cut + " not found"},
        {"cut between characters, never inside one", command_not_found_text(accented),
         "Command " + accented_cut + " not found"},
        {"an argument error", invalid_args_text(huge, huge, "the reason"),
         "invalid args `" + cut + "` for command `" + cut + "`: the reason"},
        {"an error about all the arguments", invalid_args_text(accented, "the reason"),
         "invalid args for command `" + accented_cut + "`: the reason"},
        {"a missing key", missing_key_text(huge, "request"),
         "invalid args `request` for command `" + cut + "`: command " + cut +
             " missing required key request"},
        {"the usual missing key", missing_key_text("start_simulation", "request"),
         "invalid args `request` for command `start_simulation`: command start_simulation "
         "missing required key request"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quorvane
