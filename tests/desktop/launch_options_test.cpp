// The command line: only a test build lets "--automation" open the window to WebKitWebDriver; every
// build keeps the arguments whole for a running instance to receive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/generated/app_config_text.hpp"

namespace quorvane::desktop {
namespace {

LaunchOptions read(std::vector<std::string> words, bool honour_automation) {
    words.insert(words.begin(), "quorvane");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return LaunchOptions::from_command_line(static_cast<int>(words.size()), argv.data(),
                                            honour_automation);
}

TEST(LaunchOptions, OnlyATestBuildTurnsOnAutomation) {
    struct Case {
        std::vector<std::string> words;
        bool honour_automation;
        bool automation;
    };
    const Case cases[] = {
        {{}, true, false},
        {{"--automation"}, true, true},
        {{"--page", "demo", "--automation"}, true, true},
        // Near misses are arguments like any other.
        {{"--automation=1"}, true, false},
        {{"--Automation"}, true, false},
        {{"automation"}, true, false},
        // A release build reads nothing from the command line.
        {{"--automation"}, false, false},
        {{"--page", "demo", "--automation"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words) +
                     (c.honour_automation ? " (test build)" : " (release build)"));
        auto options = read(c.words, c.honour_automation);
        EXPECT_EQ(options.automation, c.automation);
        // The arguments go on whole, in order, to a running instance.
        EXPECT_EQ(options.args, c.words);
    }
}

TEST(LaunchOptions, TheCommandLineIsReadAsThisBuildAllows) {
    std::string program = "quorvane";
    std::string automation{kAutomationSwitch};
    char* argv[] = {program.data(), automation.data(), nullptr};
    EXPECT_EQ(LaunchOptions::from_command_line(2, argv).automation, generated::kTestBuild);
}

}  // namespace
}  // namespace quorvane::desktop
