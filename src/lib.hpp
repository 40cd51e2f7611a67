// Start-up of the application, the status events, the run-event callback with the quit protocol,
// and the window requests of a second launch.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "domain.hpp"
#include "shutdown.hpp"

namespace quorvane {

using AppPtr = std::shared_ptr<desktop::AppHandle>;

inline constexpr std::string_view kStatusEvent = "quorvane://status";
inline constexpr std::string_view kQuitRequestedEvent = "quorvane://quit-requested";
inline constexpr std::string_view kQuitErrorEvent = "quorvane://quit-error";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kWorkerExecutableName = "quorvane-mobile-bridge";

// Receives every new device status on the thread that applied it.
using StatusCallback = std::function<void(DeviceStatus)>;

// How setup builds the bridge from the data directory, the worker executable (if any) and the
// status listener. The application passes the worker-driven bridge; tests pass a fake.
using BridgeFactory = std::function<std::shared_ptr<DeviceBridge>(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& worker,
    StatusCallback listener)>;

// The worker-driven bridge that the application runs with.
std::shared_ptr<DeviceBridge> make_worker_bridge(const std::filesystem::path& data_dir,
                                                 const std::optional<std::filesystem::path>& worker,
                                                 StatusCallback listener);

// The process entry's whole work: builds the application around the embedded interface files and
// runs its event loop; answers the status the process exits with. The command line only reaches
// the desktop layer's own switches.
int run(int argc, char** argv, const desktop::AssetTable& assets);

// The application's invoke handler: hands each call of the page to the command surface, whose
// bodies run on the desktop's tasks. Answers keep the key order of the records they carry.
bool dispatch(const AppPtr& app, desktop::IpcRequest& request);

// Waits of the shell; the defaults are the product's, tests scale them down.
struct ShellSettings {
    // How long the page of a window made again may take to listen before an event that tells it
    // why the exit was held is sent all the same.
    std::chrono::milliseconds listener_wait{30'000};
};

// Creates the coordinator, the status forwarder and the bridge, and registers BackendState.
void setup(const AppPtr& app, const BridgeFactory& make_bridge, ShellSettings settings = {});

// Records the two facts the coordinator needs, then emits the status to every page. Never blocks
// beyond the coordinator's mutex; safe from any thread. Holds the application weakly, so the
// bridge that keeps the forwarder does not keep the application alive.
StatusCallback make_status_forwarder(const AppPtr& app,
                                     std::shared_ptr<ShutdownCoordinator> coordinator);

// The application data directory, else the temporary directory joined with "Quorvane".
std::filesystem::path resolve_data_dir(const desktop::AppHandle& app);
// The worker beside `executable`, when that names a regular file.
std::optional<std::filesystem::path> worker_beside(const std::filesystem::path& executable);

// Un-minimizes, shows and focuses window "main", if it exists; failures are ignored.
void reveal_main_window(const AppPtr& app);
void on_second_instance(const AppPtr& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// The run-event callback: reveals the window on a reopen, decides every exit request.
void on_run_event(const AppPtr& app, const desktop::RunEvent& event);

// Shuts the bridge down (restoring unless the user chose not to) and exits, or reports why not.
// Releases the shutdown lease last.
void quit_task(const AppPtr& app, NativeOperationLease lease, const BackendState& state);

}  // namespace quorvane
