#include "state_machine.hpp"

#include <utility>

namespace quorvane {
namespace {

constexpr const char* kConnectMessage = "Connect an unlocked iPhone with a USB cable.";
constexpr const char* kServicesReadyMessage = "Developer services are ready.";
constexpr const char* kActiveMessage = "Location simulation is active.";
constexpr const char* kApplyingMessage = "Applying coordinates…";
constexpr const char* kClearingMessage = "Clearing simulated location…";
constexpr const char* kTunnelStartingMessage = "Starting the secure developer connection…";
constexpr const char* kPreparingMessage = "Preparing Developer Disk Image services…";

struct StagePoint {
    std::string_view stage;
    std::uint8_t progress;
    std::string_view message;
};

// Progress of developer-service preparation, by the worker's stage.
constexpr StagePoint kPrepareStages[] = {
    {"lockdown_connect", 38, "Connecting to the iPhone developer services…"},
    {"developer_mode_status", 42, "Checking Developer Mode…"},
    {"developer_image_status", 46, "Checking the Developer Disk Image…"},
    {"developer_image_status_close", 50, "Finishing the Developer Disk Image status check…"},
    {"developer_image_mount", 56, "Mounting the Developer Disk Image…"},
    {"developer_image_verify", 62, "Verifying the Developer Disk Image…"},
    {"developer_image_verify_close", 66, "Finishing Developer Disk Image verification…"},
    {"lockdown_close", 68, "Finishing developer service preparation…"},
};

bool breaks_tunnel_on_cleanup(BridgeErrorCode code) {
    return code == BridgeErrorCode::ConnectionFailed ||
           code == BridgeErrorCode::TunnelPrivilegesRequired ||
           code == BridgeErrorCode::TunnelUnavailable || code == BridgeErrorCode::Timeout;
}

void show_error(DeviceStatus& status, const BridgeError& error) {
    status.phase = DevicePhase::Error;
    status.progress = 0;
    status.message = error.message;
    status.technical_details = error.details;
}

// Applies one event to the status; technical details are already cleared unless the event is
// IdentityRefreshed.
class Applier {
  public:
    Applier(DeviceStatus& status, const Redactor& redactor)
        : status_(status), redactor_(redactor) {}

    void operator()(events::DeviceDisconnected) {
        if (status_.restore_required) {
            // Keep the device and the simulation record: the location must still be restored.
            status_.phase = DevicePhase::Error;
            status_.progress = 0;
            status_.tunnel = TunnelState::Error;
            status_.dvt = DvtState::Error;
            status_.message =
                "The iPhone disconnected while a simulated location may still be active.";
            status_.technical_details =
                "Reconnect the same iPhone and run Stop and restore real location.";
        } else {
            status_ = DeviceStateMachine::initial_status();
        }
    }
    void operator()(events::DeviceDetected& event) {
        set_phase(DevicePhase::DeviceDetected, 20, "iPhone detected. Checking authorization…");
        status_.tunnel = TunnelState::Stopped;
        status_.dvt = DvtState::Stopped;
        status_.developer_image = DeveloperImageState::Unknown;
        status_.device = std::move(event.device);
    }
    void operator()(events::IdentityRefreshed& event) {
        status_.developer_image = event.developer_image;
        status_.device = std::move(event.device);
    }
    void operator()(events::LockDetected& event) {
        // Whatever identity came with it, a phone reported locked is shown as locked.
        event.device.unlocked = false;
        waiting_for_user(DevicePhase::DeviceLocked, "Unlock the iPhone, then refresh.",
                         std::move(event.device));
    }
    void operator()(events::TrustPending& event) {
        waiting_for_user(DevicePhase::TrustRequired, "Tap Trust on the iPhone, then refresh.",
                         std::move(event.device));
    }
    void operator()(events::DeveloperModeOff& event) {
        waiting_for_user(
            DevicePhase::DeveloperModeRequired,
            "Enable Developer Mode in Privacy & Security, restart the iPhone, then refresh.",
            std::move(event.device));
        status_.developer_image = DeveloperImageState::NotMounted;
    }
    void operator()(events::PreparationStarted) {
        set_phase(DevicePhase::PreparingDeveloperServices, 36, kPreparingMessage);
        status_.dvt = DvtState::Stopped;
        status_.developer_image = DeveloperImageState::Mounting;
    }
    void operator()(events::TunnelStarting) {
        set_phase(DevicePhase::StartingTunnel, 72, kTunnelStartingMessage);
        status_.tunnel = TunnelState::Starting;
        status_.dvt = DvtState::Stopped;
    }
    void operator()(events::ServicesReady event) {
        set_phase(DevicePhase::Ready, 100, kServicesReadyMessage);
        status_.tunnel = event.tunnel;
    }
    void operator()(events::DeveloperImageReady event) {
        set_phase(DevicePhase::Ready, 100, kServicesReadyMessage);
        status_.tunnel = event.tunnel;
        status_.dvt = DvtState::Stopped;
        status_.developer_image = DeveloperImageState::Mounted;
    }
    void operator()(events::CoordinatesApplying) {
        set_phase(DevicePhase::ApplyingLocation, 88, kApplyingMessage);
        status_.restore_required = true;
    }
    void operator()(events::FailedAfterCleanup& event) {
        const bool broken = breaks_tunnel_on_cleanup(event.error.code);
        status_.tunnel = broken ? TunnelState::Error : TunnelState::Stopped;
        status_.dvt = broken ? DvtState::Error : DvtState::Stopped;
        status_.simulation.reset();
        status_.restore_required = false;
        show_error(status_, event.error);
    }
    void operator()(events::SimulationStarted& event) {
        set_phase(DevicePhase::LocationActive, 100, kActiveMessage);
        status_.tunnel = event.tunnel;
        status_.dvt =
            event.tunnel == TunnelState::NotRequired ? DvtState::Stopped : DvtState::Ready;
        status_.simulation = ActiveSimulation::from_request(event.request);
        status_.restore_required = true;
    }
    void operator()(events::SimulationStatusReceived& event) {
        if (!status_.simulation) {
            return;  // nothing to update; only the technical details were cleared
        }
        SimulationTelemetry& telemetry = event.telemetry;
        ActiveSimulation& simulation = *status_.simulation;
        simulation.route = std::move(telemetry.route);
        simulation.center = telemetry.center;
        simulation.latitude = telemetry.current.latitude;
        simulation.longitude = telemetry.current.longitude;
        simulation.radius_meters = telemetry.radius_meters;
        simulation.interval_seconds = telemetry.interval_seconds;
        simulation.speed_meters_per_second = telemetry.speed_meters_per_second;
        simulation.distance_meters = telemetry.distance_meters;
        simulation.update_count = telemetry.update_count;
        simulation.paused = telemetry.paused;
        simulation.mode = telemetry.mode;
        status_.phase = DevicePhase::LocationActive;
        status_.message = telemetry.paused
                              ? "Location simulation is paused at the last sent position."
                              : kActiveMessage;
    }
    void operator()(events::LocationClearing) {
        set_phase(DevicePhase::RestoringRealLocation, 50, kClearingMessage);
        status_.restore_required = true;
    }
    void operator()(events::LocationCleared event) {
        set_phase(DevicePhase::Ready, 100,
                  event.had_session
                      ? "The clear command completed. GPS may take a moment to settle."
                      : "No active Quorvane session was recorded; a defensive clear completed.");
        status_.tunnel = TunnelState::Stopped;
        status_.dvt = DvtState::Stopped;
        status_.simulation.reset();
        status_.restore_required = false;
    }
    void operator()(events::OperationCancelled) {
        if (status_.device) {
            set_phase(DevicePhase::Ready, 100,
                      "The current device operation was cancelled safely.");
        } else {
            set_phase(DevicePhase::NoDevice, 0,
                      "The current device operation was cancelled safely.");
        }
        status_.tunnel = TunnelState::Stopped;
        status_.dvt = DvtState::Stopped;
    }
    void operator()(events::WorkerProgressReceived& event) { apply_progress(event.progress); }
    void operator()(events::FailedRestoreRequired& event) {
        status_.tunnel = TunnelState::Error;
        status_.dvt = DvtState::Error;
        status_.restore_required = true;
        show_error(status_, event.error);
    }
    void operator()(events::Failed& event) {
        switch (event.error.code) {
            case BridgeErrorCode::TunnelPrivilegesRequired:
            case BridgeErrorCode::TunnelUnavailable:
            case BridgeErrorCode::Timeout:
                status_.tunnel = TunnelState::Error;
                status_.dvt = DvtState::Error;
                break;
            case BridgeErrorCode::DeveloperImageUnavailable:
            case BridgeErrorCode::DeveloperImageMountFailed:
                status_.developer_image = DeveloperImageState::Error;
                break;
            case BridgeErrorCode::ConnectionFailed:
            case BridgeErrorCode::LocationClearFailed:
                status_.dvt = DvtState::Error;
                break;
            default:
                break;
        }
        show_error(status_, event.error);
    }

  private:
    void set_phase(DevicePhase phase, std::uint8_t progress, std::string message) {
        status_.phase = phase;
        status_.progress = progress;
        status_.message = std::move(message);
    }

    void waiting_for_user(DevicePhase phase, std::string message, DeviceInfo device) {
        set_phase(phase, 0, std::move(message));
        status_.tunnel = TunnelState::Stopped;
        status_.dvt = DvtState::Stopped;
        status_.device = std::move(device);
    }

    void apply_progress(const WorkerProgress& progress) {
        const std::string& name = progress.event;
        if (name == "operation_failed") {
            return;  // the failure itself arrives with the request's error
        }
        // The stage is outside text and may carry a device identifier.
        status_.technical_details = redactor_.redact("Bridge stage: " + progress.stage);
        if (name == "dvt_checking") {
            status_.progress = 82;
            status_.dvt = DvtState::Checking;
            status_.message = "Checking the DVT developer service…";
        } else if (name == "dvt_ready") {
            status_.progress = 86;
            status_.dvt = DvtState::Ready;
            status_.message = "DVT is ready.";
        } else if (name == "tunnel_starting") {
            set_phase(DevicePhase::StartingTunnel, 72, kTunnelStartingMessage);
            status_.tunnel = TunnelState::Starting;
            status_.dvt = DvtState::Stopped;
        } else if (name == "tunnel_ready") {
            set_phase(DevicePhase::StartingTunnel, 78, "The developer tunnel is ready.");
            status_.tunnel = TunnelState::Running;
            status_.dvt = DvtState::Stopped;
        } else if (name == "device_detected") {
            status_.progress = 12;
            status_.message = "iPhone detected. Reading Lockdown identity…";
        } else if (name == "device_info") {
            status_.progress = 20;
            status_.message = "Lockdown identity is available.";
        } else if (name == "prepare_checking") {
            apply_prepare_stage(progress.stage);
        } else if (name == "location_applying") {
            set_phase(DevicePhase::ApplyingLocation, 90, kApplyingMessage);
            status_.restore_required = true;
        } else if (name == "location_applied") {
            status_.progress = 96;
            status_.message = "The location command was confirmed; finalizing…";
        } else if (name == "location_clearing") {
            set_phase(DevicePhase::RestoringRealLocation, 55, kClearingMessage);
            status_.restore_required = true;
        } else if (name == "location_cleared") {
            status_.progress = 90;
            status_.message = "The clear command was confirmed; finalizing…";
        }
        // Any other name changes only the technical details.
    }

    void apply_prepare_stage(const std::string& stage) {
        std::uint8_t progress = 36;
        std::string_view message = kPreparingMessage;
        for (const StagePoint& point : kPrepareStages) {
            if (point.stage == stage) {
                progress = point.progress;
                message = point.message;
                break;
            }
        }
        set_phase(DevicePhase::PreparingDeveloperServices, progress, std::string(message));
        status_.developer_image = DeveloperImageState::Mounting;
        status_.dvt = DvtState::Stopped;
    }

    DeviceStatus& status_;
    const Redactor& redactor_;
};

}  // namespace

DeviceStateMachine::DeviceStateMachine(Redactor redactor)
    : DeviceStateMachine(initial_status(), std::move(redactor)) {}

DeviceStateMachine::DeviceStateMachine(DeviceStatus status, Redactor redactor)
    : status_(std::move(status)), redactor_(std::move(redactor)) {}

DeviceStateMachine DeviceStateMachine::recovery_required(Redactor redactor) {
    return DeviceStateMachine(recovery_required_status(), std::move(redactor));
}

DeviceStatus DeviceStateMachine::initial_status() {
    DeviceStatus status;
    status.phase = DevicePhase::NoDevice;
    status.tunnel = TunnelState::Stopped;
    status.developer_image = DeveloperImageState::Unknown;
    status.dvt = DvtState::Stopped;
    status.restore_required = false;
    status.progress = 0;
    status.message = kConnectMessage;
    return status;
}

DeviceStatus DeviceStateMachine::recovery_required_status() {
    DeviceStatus status;
    status.phase = DevicePhase::Error;
    status.tunnel = TunnelState::Error;
    status.developer_image = DeveloperImageState::Unknown;
    status.dvt = DvtState::Error;
    status.restore_required = true;
    status.progress = 0;
    status.message = "Quorvane was interrupted while a simulated location may have been active.";
    status.technical_details =
        "Connect the authorized iPhone and run Stop and restore real location.";
    return status;
}

DeviceStatus DeviceStateMachine::apply(MachineEvent event) {
    if (!std::holds_alternative<events::IdentityRefreshed>(event)) {
        status_.technical_details.reset();
    }
    std::visit(Applier(status_, redactor_), event);
    return status_;
}

}  // namespace quorvane
