// The process entry: everything happens in run(); the process exits with the status it answers.
#include "desktop/generated/interface_assets.hpp"
#include "lib.hpp"

int main(int argc, char** argv) {
    return quorvane::run(argc, argv, quorvane::desktop::generated::interface_assets());
}
