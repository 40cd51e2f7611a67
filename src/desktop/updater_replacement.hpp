// Putting a checked, staged update in place: the staging directory inside the installation
// directory (so that each move is a rename on one file system), and the swap of the staged files
// for the installed ones, which puts the old files back should any move fail.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/error.hpp"

namespace quorvane::desktop::update_detail {

// The staging directory inside the installation directory, removed when this ends.
class Staging {
  public:
    static DesktopResult<std::unique_ptr<Staging>> create(const std::filesystem::path& install_dir);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    std::filesystem::path files() const { return root_ / "files"; }
    std::filesystem::path backups() const { return root_ / "backup"; }

  private:
    explicit Staging(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

// Moves the staged tree into place. Each file replaces its installed counterpart with one rename;
// the replaced file is kept as a hard link in `backups` until everything has moved, so that a
// failure part-way can put the old files back.
class Replacement {
  public:
    Replacement(std::filesystem::path staged, std::filesystem::path install_dir,
                std::filesystem::path backups)
        : staged_(std::move(staged)),
          install_dir_(std::move(install_dir)),
          backups_(std::move(backups)) {}

    DesktopResult<void> run();

  private:
    struct Replaced {
        std::filesystem::path target;
        std::optional<std::filesystem::path> backup;
    };

    DesktopResult<void> place(const std::filesystem::directory_entry& entry);
    static DesktopError failure(const std::filesystem::path& relative, const std::string& why);
    void undo();

    std::filesystem::path staged_;
    std::filesystem::path install_dir_;
    std::filesystem::path backups_;
    std::vector<Replaced> replaced_;
    std::vector<std::filesystem::path> created_;
};

}  // namespace quorvane::desktop::update_detail
