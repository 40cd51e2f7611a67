// Where the worker executable is: QUORVANE_SIDECAR when it names a regular file, else the packaged
// executable beside the application. Looked up anew on every call, so the executable may appear
// or vanish between operations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "pmd_command.hpp"

namespace quorvane {

class PythonLocator {
  public:
    PythonLocator(std::filesystem::path data_dir,
                  std::optional<std::filesystem::path> packaged_sidecar);

    std::optional<std::filesystem::path> resolve_sidecar() const;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::optional<std::filesystem::path>& packaged_sidecar() const {
        return packaged_sidecar_;
    }

  private:
    std::filesystem::path data_dir_;
    std::optional<std::filesystem::path> packaged_sidecar_;
};

// Standard output and standard error, each trimmed, joined by a line feed when both are present.
std::string combined_output(const ProcessOutput& output);

}  // namespace quorvane
