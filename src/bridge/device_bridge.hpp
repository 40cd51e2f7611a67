#pragma once

// The backend's only way to the phone. The shell holds one implementation as
// std::shared_ptr<DeviceBridge> and calls one operation per device command.
//
// Every operation is a synchronous, blocking call made from the command's own
// thread; operations may run on several threads at once. Operations that change
// the device state refuse at once with a Busy error while another one runs;
// stop_simulation, stop_tunnel, reset_connection and shutdown instead cancel the
// running operation and wait for it. environment and configure_timeouts run
// beside anything. Every returned error has passed through the redactor.

#include "domain.hpp"
#include "bridge_error.hpp"

namespace quorvane {

class DeviceBridge {
  public:
    virtual ~DeviceBridge() = default;

    // Readiness of the worker executable and of device discovery. Never fails:
    // every problem becomes a check row.
    virtual EnvironmentReport environment() = 0;

    // Discovers, identifies and (when needed) asks the phone to trust this computer.
    virtual Result<DeviceStatus> refresh() = 0;

    // Readies the developer services of the selected phone.
    virtual Result<DeviceStatus> prepare() = 0;

    virtual Result<DeviceStatus> start_configured_simulation(SimulationRequest request) = 0;
    virtual Result<DeviceStatus> pause_simulation() = 0;
    virtual Result<DeviceStatus> resume_simulation() = 0;

    // Cancels the running operation, waits for it, then restores the real location.
    virtual Result<DeviceStatus> stop_simulation() = 0;
    virtual Result<DeviceStatus> stop_tunnel() = 0;
    virtual Result<DeviceStatus> reset_connection() = 0;

    // Stops the worker process and builds a fresh environment report.
    virtual Result<EnvironmentReport> repair_setup() = 0;

    // Replaces the per-operation time limits; waits for running worker requests.
    // Never fails.
    virtual void configure_timeouts(TimeoutProfile profile) = 0;

    // Ends the worker at application exit, restoring the real location first
    // when `restore` is true and a restore is pending.
    virtual Result<void> shutdown(bool restore) = 0;
};

}  // namespace quorvane
