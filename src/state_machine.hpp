// The one authoritative device status and the closed set of events that change it. The machine
// never refuses an event; which event is applied when is the bridge operations' business.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "domain.hpp"
#include "redaction.hpp"
#include "worker_protocol.hpp"

namespace quorvane {

// The checked values of one worker simulation status report.
struct SimulationTelemetry {
    std::vector<RoutePoint> route;
    Coordinates center;
    Coordinates current;
    double radius_meters = 0;
    std::uint64_t interval_seconds = 0;
    double speed_meters_per_second = 0;
    double distance_meters = 0;
    std::uint64_t update_count = 0;
    bool paused = false;
    SimulationMode mode = SimulationMode::Fixed;
    bool operator==(const SimulationTelemetry&) const = default;
};

namespace events {
struct DeviceDisconnected {};
struct DeviceDetected {
    DeviceInfo device;
};
struct IdentityRefreshed {
    DeviceInfo device;
    DeveloperImageState developer_image = DeveloperImageState::Unknown;
};
struct LockDetected {
    DeviceInfo device;
};
struct TrustPending {
    DeviceInfo device;
};
struct DeveloperModeOff {
    DeviceInfo device;
};
struct PreparationStarted {};
struct TunnelStarting {};
struct ServicesReady {
    TunnelState tunnel = TunnelState::Stopped;
};
struct DeveloperImageReady {
    TunnelState tunnel = TunnelState::Stopped;
};
struct CoordinatesApplying {};
struct FailedAfterCleanup {
    BridgeError error;
};
struct SimulationStarted {
    SimulationRequest request;
    TunnelState tunnel = TunnelState::Stopped;
};
struct SimulationStatusReceived {
    SimulationTelemetry telemetry;
};
struct LocationClearing {};
struct LocationCleared {
    bool had_session = false;  // a simulated session was known when the location was cleared
};
struct OperationCancelled {};
struct WorkerProgressReceived {
    WorkerProgress progress;
};
struct FailedRestoreRequired {
    BridgeError error;
};
struct Failed {
    BridgeError error;
};
}  // namespace events

using MachineEvent =
    std::variant<events::DeviceDisconnected, events::DeviceDetected, events::IdentityRefreshed,
                 events::LockDetected, events::TrustPending, events::DeveloperModeOff,
                 events::PreparationStarted, events::TunnelStarting, events::ServicesReady,
                 events::DeveloperImageReady, events::CoordinatesApplying,
                 events::FailedAfterCleanup, events::SimulationStarted,
                 events::SimulationStatusReceived, events::LocationClearing,
                 events::LocationCleared, events::OperationCancelled,
                 events::WorkerProgressReceived, events::FailedRestoreRequired, events::Failed>;

// Not thread-safe by itself: the bridge keeps it behind a mutex.
class DeviceStateMachine {
  public:
    // The initial status: no device, nothing running. The redactor scrubs the worker's stage
    // before it is shown as technical details.
    explicit DeviceStateMachine(Redactor redactor = Redactor::from_environment());

    // The status of a run that found the recovery marker: a simulated location may be active.
    static DeviceStateMachine recovery_required(Redactor redactor = Redactor::from_environment());

    static DeviceStatus initial_status();
    static DeviceStatus recovery_required_status();

    // Applies one event and returns a copy of the new status.
    DeviceStatus apply(MachineEvent event);

    DeviceStatus snapshot() const { return status_; }

  private:
    DeviceStateMachine(DeviceStatus status, Redactor redactor);

    DeviceStatus status_;
    Redactor redactor_;
};

}  // namespace quorvane
