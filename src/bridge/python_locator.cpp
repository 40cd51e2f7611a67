#include "bridge/python_locator.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/text.hpp"

namespace quorvane {
namespace {

bool names_regular_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

PythonLocator::PythonLocator(std::filesystem::path data_dir,
                             std::optional<std::filesystem::path> packaged_sidecar)
    : data_dir_(std::move(data_dir)), packaged_sidecar_(std::move(packaged_sidecar)) {}

std::optional<std::filesystem::path> PythonLocator::resolve_sidecar() const {
    if (const char* override_path = std::getenv("QUORVANE_SIDECAR");
        override_path != nullptr && names_regular_file(override_path)) {
        return std::filesystem::path(override_path);
    }
    if (packaged_sidecar_ && names_regular_file(*packaged_sidecar_)) {
        return *packaged_sidecar_;
    }
    return std::nullopt;
}

std::string combined_output(const ProcessOutput& output) {
    const std::string_view out = trim(output.stdout_text);
    const std::string_view err = trim(output.stderr_text);
    if (out.empty()) {
        return std::string(err);
    }
    if (err.empty()) {
        return std::string(out);
    }
    return std::string(out) + "\n" + std::string(err);
}

}  // namespace quorvane
