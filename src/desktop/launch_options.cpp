// The switches the framework itself reads from the command line.
#include "desktop/app.hpp"

namespace quorvane::desktop {

LaunchOptions LaunchOptions::from_command_line(int argc, char** argv) {
    LaunchOptions options;
    for (int i = 1; i < argc; ++i) {
        options.args.emplace_back(argv[i]);
        if (options.args.back() == kAutomationSwitch)
            options.automation = true;
    }
    return options;
}

}  // namespace quorvane::desktop
