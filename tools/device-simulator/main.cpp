// quorvane-device-simulator: a device worker that answers for a simulated iPhone (see README.md).
#include <iostream>
#include <string>
#include <vector>

#include "service.hpp"
#include "sim_paths.hpp"

int main(int argc, char** argv) {
    using namespace quorvane::simulator;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        return answer_version(args);
    }
    if (!args.empty()) {
        std::cerr << "usage: quorvane-device-simulator [--version]\n"
                     "Serves the device worker protocol on stdin/stdout; see README.md.\n";
        return 2;
    }
    std::string error;
    auto paths = resolve_paths(error);
    if (!paths) {
        std::cerr << "quorvane-device-simulator: " << error << "\n";
        return 1;
    }
    return WorkerService(std::move(*paths), args).run();
}
