// The switches the framework itself reads from the command line.
#include "desktop/app.hpp"
#include "desktop/generated/app_config_text.hpp"

namespace quorvane::desktop {

LaunchOptions LaunchOptions::from_command_line(int argc, char** argv) {
    return from_command_line(argc, argv, generated::kTestBuild);
}

LaunchOptions LaunchOptions::from_command_line(int argc, char** argv, bool honour_automation) {
    LaunchOptions options;
    for (int i = 1; i < argc; ++i) {
        options.args.emplace_back(argv[i]);
        if (honour_automation && options.args.back() == kAutomationSwitch)
            options.automation = true;
    }
    return options;
}

}  // namespace quorvane::desktop
