// The recovery marker: a file in the application data directory that exists while a simulated
// location may still be active on the phone. It survives a crash or a forced quit, so that the next
// run starts in the restore-required status. Only its presence as a regular file carries meaning.
#pragma once

#include <filesystem>
#include <string_view>

#include "bridge_error.hpp"

namespace quorvane {

class RecoveryMarker {
  public:
    static constexpr std::string_view kFileName = "location-restore-required.v1";
    static constexpr std::string_view kTemporaryFileName = "location-restore-required.v1.tmp";
    static constexpr std::string_view kContent = "restore-required\n";

    explicit RecoveryMarker(std::filesystem::path directory);

    // True when the marker is a regular file (symbolic links followed). A path that cannot be
    // examined counts as absent.
    bool is_present() const;

    // Writes the marker through a temporary file that is flushed to storage and renamed over the
    // marker in one step; creates the directory with mode 0700 when needed. A failure leaves an
    // existing marker as it was.
    Result<void> mark_required() const;

    // Removes the marker; a marker that is already gone is success.
    Result<void> clear() const;

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path path() const { return directory_ / kFileName; }
    std::filesystem::path temporary_path() const { return directory_ / kTemporaryFileName; }

  private:
    std::filesystem::path directory_;
};

}  // namespace quorvane
