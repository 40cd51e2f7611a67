// The device check: discovery, identity and trust, and its restore-pending variant that reads the
// phone without giving up the restore requirement.
#include <nlohmann/json.hpp>
#include <utility>

#include "bridge/discovery.hpp"
#include "bridge/pymobiledevice.hpp"
#include "bridge/simulation_status.hpp"
#include "bridge/worker_reply.hpp"

namespace quorvane {
namespace {

const SemVer kVersionNotRead{};  // 0.0.0: the phone's version has not been read yet
const SemVer kDeveloperModeFrom{16, 0, 0, {}, {}};

bool is_one_of(BridgeErrorCode code, std::initializer_list<BridgeErrorCode> codes) {
    for (BridgeErrorCode candidate : codes) {
        if (code == candidate) {
            return true;
        }
    }
    return false;
}

nlohmann::json udid_params(const RawUdid& udid) {
    return {{"udid", udid.str()}};
}

}  // namespace

Result<DeviceStatus> PyMobileDeviceBridge::refresh() {
    auto operation = try_operation();
    if (!operation) {
        return std::move(operation).error();
    }
    const DeviceStatus current = snapshot();
    if (current.restore_required) {
        return refresh_restore_pending(current);
    }
    return refresh_normal();
}

Result<DeviceStatus> PyMobileDeviceBridge::refresh_normal() {
    const auto show_failure = [this](BridgeError error) {
        return transition(events::Failed{sanitize_error(std::move(error))});
    };
    const auto disconnected = [this] {
        set_selected(std::nullopt);
        return transition(events::DeviceDisconnected{});
    };

    auto backend = resolve_backend();
    if (!backend) {
        return show_failure(std::move(backend).error());
    }
    auto discovered = request_with_timeout(*backend, "discover", nlohmann::json::object(),
                                           &OperationTimeouts::device_query);
    Result<DiscoverResult> devices = discovered ? parse_discover_result(*discovered)
                                                : Result<DiscoverResult>(discovered.error());
    if (!devices) {
        if (devices.error().code == BridgeErrorCode::NoDevice) {
            return disconnected();
        }
        return show_failure(std::move(devices).error());
    }

    std::optional<std::string> selected_udid;
    if (auto current = selected()) {
        selected_udid = current->udid.str();
    }
    auto chosen = select_refresh_device(devices->devices, selected_udid);
    if (!chosen) {
        set_selected(std::nullopt);
        return show_failure(std::move(chosen).error());
    }
    if (!chosen->has_value()) {
        return disconnected();
    }
    const DiscoveredDevice& device = **chosen;
    auto udid = RawUdid::create(device.udid);
    if (!udid) {
        return show_failure(std::move(udid).error());
    }

    DeviceInfo provisional = provisional_device(*udid, device.connection_type);
    transition(events::DeviceDetected{provisional});

    auto inspected = request_with_timeout(*backend, "inspect", udid_params(*udid),
                                          &OperationTimeouts::device_query);
    Result<InspectResult> identity =
        inspected ? parse_inspect_result(*inspected) : Result<InspectResult>(inspected.error());
    if (!identity) {
        const BridgeErrorCode code = identity.error().code;
        if (code == BridgeErrorCode::DeviceLocked) {
            set_selected(SelectedDevice{*udid, kVersionNotRead});
            return transition(events::LockDetected{std::move(provisional)});
        }
        if (is_one_of(code, {BridgeErrorCode::TrustRequired, BridgeErrorCode::TrustDenied})) {
            set_selected(SelectedDevice{*udid, kVersionNotRead});
            return trust_flow(*backend, *udid, std::move(provisional));
        }
        if (code == BridgeErrorCode::NoDevice) {
            return disconnected();
        }
        return show_failure(std::move(identity).error());
    }

    auto version = parse_ios_version(identity->product_version);
    if (!version) {
        // The phone cannot be worked with; end the check in a status that is no longer busy.
        BridgeError error = sanitize_error(std::move(version).error());
        transition(events::Failed{error});
        return error;
    }
    IdentifiedDevice identified = identified_device(*udid, *identity);
    set_selected(SelectedDevice{*udid, *version});
    transition(events::IdentityRefreshed{identified.device, identified.developer_image});

    if (!identified.device.paired) {
        return trust_flow(*backend, *udid, std::move(identified.device));
    }
    if (*version >= kDeveloperModeFrom &&
        identified.device.developer_mode != DeveloperModeState::Enabled) {
        return transition(events::DeveloperModeOff{std::move(identified.device)});
    }
    const TunnelState tunnel = tunnel_strategy(*version) == TunnelStrategy::Required
                                   ? TunnelState::Stopped
                                   : TunnelState::NotRequired;
    return transition(events::ServicesReady{tunnel});
}

DeviceStatus PyMobileDeviceBridge::trust_flow(const ResolvedBackend& backend, const RawUdid& udid,
                                              DeviceInfo device) {
    DeviceStatus pending = transition(events::TrustPending{device});
    auto trusted = request_trust(backend, udid);
    if (trusted || is_one_of(trusted.error().code,
                             {BridgeErrorCode::TrustRequired, BridgeErrorCode::TrustDenied})) {
        // A confirmed pairing is not inspected again: the next refresh reads the paired phone.
        return pending;
    }
    if (trusted.error().code == BridgeErrorCode::DeviceLocked) {
        return transition(events::LockDetected{std::move(device)});
    }
    return transition(events::Failed{sanitize_error(std::move(trusted).error())});
}

Result<void> PyMobileDeviceBridge::request_trust(const ResolvedBackend& backend,
                                                 const RawUdid& udid) {
    auto paired = request_with_timeout(backend, "pair", {{"timeout", 30}, {"udid", udid.str()}},
                                       &OperationTimeouts::trust);
    if (!paired) {
        return std::move(paired).error();
    }
    if (!reply_flag_is(*paired, "paired", true)) {
        return BridgeError(BridgeErrorCode::InvalidResponse,
                           "The device bridge did not confirm the Trust request.");
    }
    return {};
}

Result<DeviceStatus> PyMobileDeviceBridge::refresh_restore_pending(const DeviceStatus& status) {
    const bool location_may_run = status.phase == DevicePhase::ApplyingLocation ||
                                  status.phase == DevicePhase::LocationActive;
    if (location_may_run && !worker_->is_running()) {
        fail_with_restore_required(
            BridgeError(BridgeErrorCode::TunnelUnavailable,
                        "The device connection stopped while location may still be simulated.",
                        "Keep the iPhone connected and run Stop and restore real location."));
        return refresh_identity_preserving_recovery();
    }
    if (status.phase == DevicePhase::LocationActive && worker_->is_running()) {
        auto backend = resolve_backend();
        if (!backend) {
            return sanitize_error(std::move(backend).error());
        }
        auto reported = request_with_timeout(*backend, "status", nlohmann::json::object(),
                                             &OperationTimeouts::device_query);
        if (reported) {
            return apply_worker_simulation_status(*reported);
        }
        if (reported.error().code == BridgeErrorCode::NoDevice) {
            set_selected(std::nullopt);
            transition(events::DeviceDisconnected{});
        } else {
            fail_with_restore_required(std::move(reported).error());
        }
    }
    return refresh_identity_preserving_recovery();
}

DeviceStatus PyMobileDeviceBridge::refresh_identity_preserving_recovery() {
    const auto restore_failure = [this](BridgeError error) {
        return transition(events::FailedRestoreRequired{sanitize_error(std::move(error))});
    };
    const auto disconnected = [this] {
        set_selected(std::nullopt);
        return transition(events::DeviceDisconnected{});
    };

    auto backend = resolve_backend();
    if (!backend) {
        return restore_failure(std::move(backend).error());
    }
    // The worker's progress lines describe an ordinary identification; shown here they would
    // replace the message that tells the user a restore is still required.
    auto discovered = request_with_timeout(*backend, "discover", nlohmann::json::object(),
                                           &OperationTimeouts::device_query, ProgressLines::Ignore);
    Result<DiscoverResult> devices = discovered ? parse_discover_result(*discovered)
                                                : Result<DiscoverResult>(discovered.error());
    if (!devices) {
        if (devices.error().code == BridgeErrorCode::NoDevice) {
            return disconnected();
        }
        return restore_failure(std::move(devices).error());
    }

    std::optional<std::string> selected_udid;
    if (auto current = selected()) {
        selected_udid = current->udid.str();
    }
    auto chosen = select_refresh_device(devices->devices, selected_udid);
    if (!chosen) {
        return restore_failure(std::move(chosen).error());  // the selection is kept
    }
    if (!chosen->has_value()) {
        return disconnected();
    }
    const DiscoveredDevice& device = **chosen;
    auto udid = RawUdid::create(device.udid);
    if (!udid) {
        return restore_failure(std::move(udid).error());
    }
    DeviceInfo provisional = provisional_device(*udid, device.connection_type);

    auto inspected = request_with_timeout(*backend, "inspect", udid_params(*udid),
                                          &OperationTimeouts::device_query, ProgressLines::Ignore);
    Result<InspectResult> identity =
        inspected ? parse_inspect_result(*inspected) : Result<InspectResult>(inspected.error());
    if (!identity) {
        const BridgeErrorCode code = identity.error().code;
        if (is_one_of(code, {BridgeErrorCode::DeviceLocked, BridgeErrorCode::TrustRequired,
                             BridgeErrorCode::TrustDenied})) {
            // The phone is there but cannot be read: remember it so that a stop can restore it.
            set_selected(SelectedDevice{*udid, kVersionNotRead});
            provisional.unlocked = code != BridgeErrorCode::DeviceLocked;
            return transition(
                events::IdentityRefreshed{std::move(provisional), DeveloperImageState::Unknown});
        }
        if (code == BridgeErrorCode::NoDevice) {
            return disconnected();
        }
        return restore_failure(std::move(identity).error());
    }
    auto version = parse_ios_version(identity->product_version);
    if (!version) {
        return restore_failure(std::move(version).error());
    }
    IdentifiedDevice identified = identified_device(*udid, *identity);
    set_selected(SelectedDevice{*udid, *version});
    return transition(
        events::IdentityRefreshed{std::move(identified.device), identified.developer_image});
}

Result<DeviceStatus> PyMobileDeviceBridge::apply_worker_simulation_status(
    const nlohmann::json& result) {
    auto reported = WorkerSimulationStatus::parse(result);
    if (!reported) {
        return sanitize_error(std::move(reported).error());
    }
    if (!reported->active) {
        return fail_with_restore_required(
            BridgeError(BridgeErrorCode::TunnelUnavailable,
                        "The device bridge stopped while location may still be simulated."));
    }
    if (reported->error && !reported->error->empty()) {
        return fail_with_restore_required(BridgeError(BridgeErrorCode::CoordinatesNotApplied,
                                                      "A scheduled location update failed.",
                                                      *reported->error));
    }
    auto telemetry = std::move(reported).value().telemetry();
    if (!telemetry) {
        return sanitize_error(std::move(telemetry).error());
    }
    return transition(events::SimulationStatusReceived{std::move(telemetry).value()});
}

}  // namespace quorvane
