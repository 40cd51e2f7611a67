#include "state_machine.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using Json = nlohmann::ordered_json;

Json json_of(const DeviceStatus& status) {
    Json out;
    to_json(out, status);
    return out;
}

Json json_of(const DeviceInfo& device) {
    Json out;
    to_json(out, device);
    return out;
}

DeviceInfo phone(std::string id) {
    DeviceInfo device;
    device.id = std::move(id);
    device.name = "Test iPhone";
    device.model = "iPhone 15";
    device.product_type = "iPhone15,4";
    device.ios_version = "17.4";
    device.connection_type = ConnectionType::Usb;
    device.paired = true;
    device.unlocked = true;
    device.developer_mode = DeveloperModeState::Enabled;
    device.masked_udid = "000081••••••CDEF";
    return device;
}

SimulationRequest fixed_request() {
    SimulationRequest request;
    request.target = {59.3293, 18.0686, "Stockholm"};
    request.config.mode = SimulationMode::Fixed;
    request.config.radius_meters = 2;
    request.config.interval_seconds = 10;
    request.config.speed_meters_per_second = 1.4;
    return request;
}

// The base machines are reached through events, as the bridge would reach them, and carry
// technical details from an unknown progress line so that their removal shows.
WorkerProgress old_details() {
    return WorkerProgress{"something_new", "old"};
}

// A phone with developer services ready and nothing simulated.
DeviceStateMachine ready_machine() {
    DeviceStateMachine machine;
    machine.apply(events::DeviceDetected{phone("device-before")});
    machine.apply(events::DeveloperImageReady{TunnelState::Running});
    machine.apply(events::WorkerProgressReceived{WorkerProgress{"dvt_ready", "dvt_ready"}});
    machine.apply(events::WorkerProgressReceived{old_details()});
    return machine;
}

// A running simulation: restore required, a simulation recorded.
DeviceStateMachine active_machine() {
    DeviceStateMachine machine = ready_machine();
    machine.apply(events::SimulationStarted{fixed_request(), TunnelState::Running});
    machine.apply(events::WorkerProgressReceived{old_details()});
    return machine;
}

// No device and no simulation.
DeviceStateMachine empty_machine() {
    DeviceStateMachine machine;
    machine.apply(events::WorkerProgressReceived{old_details()});
    return machine;
}

// What the event must produce: the base with the technical details removed (unless the patch
// names them or the event keeps them) and the patch's keys replaced. Every key the patch does not
// name must stay as it was.
void expect_applies(DeviceStateMachine machine, MachineEvent event, const Json& patch,
                    bool keeps_details = false) {
    Json expected = json_of(machine.snapshot());
    if (!keeps_details) {
        expected.erase("technicalDetails");
    }
    for (const auto& [key, value] : patch.items()) {
        expected[key] = value;
    }
    const DeviceStatus after = machine.apply(std::move(event));
    EXPECT_EQ(json_of(after).dump(), expected.dump());
    EXPECT_EQ(machine.snapshot(), after);
}

BridgeError error_with(BridgeErrorCode code, std::optional<std::string> details = std::nullopt) {
    BridgeError error(code, "It broke.");
    error.details = std::move(details);
    return error;
}

TEST(DeviceStateMachine, InitialAndRestoreRequiredStatusesAreExact) {
    EXPECT_EQ(json_of(DeviceStateMachine().snapshot()).dump(),
              R"({"phase":"noDevice","device":null,"tunnel":"stopped","developerImage":"unknown",)"
              R"("dvt":"stopped","simulation":null,"restoreRequired":false,"progress":0,)"
              R"("message":"Connect an unlocked iPhone with a USB cable."})");
    EXPECT_EQ(
        json_of(DeviceStateMachine::recovery_required().snapshot()).dump(),
        R"({"phase":"error","device":null,"tunnel":"error","developerImage":"unknown",)"
        R"("dvt":"error","simulation":null,"restoreRequired":true,"progress":0,)"
        R"("message":"Quorvane was interrupted while a simulated location may have been active.",)"
        R"("technicalDetails":"Connect the authorized iPhone and run Stop and restore real location."})");
}

TEST(DeviceStateMachine, DisconnectionResetsUnlessARestoreIsPending) {
    DeviceStateMachine machine = ready_machine();
    EXPECT_EQ(machine.apply(events::DeviceDisconnected{}), DeviceStateMachine::initial_status());

    expect_applies(
        active_machine(), events::DeviceDisconnected{},
        {{"phase", "error"},
         {"tunnel", "error"},
         {"dvt", "error"},
         {"progress", 0},
         {"message", "The iPhone disconnected while a simulated location may still be active."},
         {"technicalDetails",
          "Reconnect the same iPhone and run Stop and restore real location."}});

    DeviceStateMachine recovering = DeviceStateMachine::recovery_required();
    const DeviceStatus after = recovering.apply(events::DeviceDisconnected{});
    EXPECT_EQ(after.phase, DevicePhase::Error);
    EXPECT_TRUE(after.restore_required);
    EXPECT_EQ(after.message,
              "The iPhone disconnected while a simulated location may still be active.");
}

TEST(DeviceStateMachine, DeviceEventsReplaceTheDevice) {
    const DeviceInfo next = phone("device-after");
    const Json device = json_of(next);
    expect_applies(ready_machine(), events::DeviceDetected{next},
                   {{"phase", "deviceDetected"},
                    {"device", device},
                    {"tunnel", "stopped"},
                    {"developerImage", "unknown"},
                    {"dvt", "stopped"},
                    {"progress", 20},
                    {"message", "iPhone detected. Checking authorization…"}});
    DeviceInfo locked = next;
    locked.unlocked = false;  // whatever identity came with it, the phone is shown as locked
    expect_applies(active_machine(), events::LockDetected{next},
                   {{"phase", "deviceLocked"},
                    {"device", json_of(locked)},
                    {"tunnel", "stopped"},
                    {"dvt", "stopped"},
                    {"progress", 0},
                    {"message", "Unlock the iPhone, then refresh."}});
    expect_applies(ready_machine(), events::TrustPending{next},
                   {{"phase", "trustRequired"},
                    {"device", device},
                    {"tunnel", "stopped"},
                    {"dvt", "stopped"},
                    {"progress", 0},
                    {"message", "Tap Trust on the iPhone, then refresh."}});
    expect_applies(
        ready_machine(), events::DeveloperModeOff{next},
        {{"phase", "developerModeRequired"},
         {"device", device},
         {"tunnel", "stopped"},
         {"developerImage", "notMounted"},
         {"dvt", "stopped"},
         {"progress", 0},
         {"message",
          "Enable Developer Mode in Privacy & Security, restart the iPhone, then refresh."}});
}

TEST(DeviceStateMachine, IdentityRefreshedChangesOnlyTheDeviceAndImageAndKeepsTheDetails) {
    DeviceStateMachine failed = active_machine();
    failed.apply(events::Failed{error_with(BridgeErrorCode::NoDevice, "Bridge code: no_device")});
    const DeviceInfo next = phone("device-after");
    expect_applies(failed, events::IdentityRefreshed{next, DeveloperImageState::NotMounted},
                   {{"device", json_of(next)}, {"developerImage", "notMounted"}},
                   /*keeps_details=*/true);
}

TEST(DeviceStateMachine, PreparationAndReadinessEvents) {
    const DeviceStateMachine base = ready_machine();
    expect_applies(base, events::PreparationStarted{},
                   {{"phase", "preparingDeveloperServices"},
                    {"developerImage", "mounting"},
                    {"dvt", "stopped"},
                    {"progress", 36},
                    {"message", "Preparing Developer Disk Image services…"}});
    expect_applies(base, events::TunnelStarting{},
                   {{"phase", "startingTunnel"},
                    {"tunnel", "starting"},
                    {"dvt", "stopped"},
                    {"progress", 72},
                    {"message", "Starting the secure developer connection…"}});
    expect_applies(base, events::ServicesReady{TunnelState::NotRequired},
                   {{"phase", "ready"},
                    {"tunnel", "notRequired"},
                    {"progress", 100},
                    {"message", "Developer services are ready."}});
    expect_applies(base, events::DeveloperImageReady{TunnelState::Stopped},
                   {{"phase", "ready"},
                    {"tunnel", "stopped"},
                    {"developerImage", "mounted"},
                    {"dvt", "stopped"},
                    {"progress", 100},
                    {"message", "Developer services are ready."}});
}

TEST(DeviceStateMachine, LocationEventsSetAndClearTheRestoreRequirement) {
    expect_applies(ready_machine(), events::CoordinatesApplying{},
                   {{"phase", "applyingLocation"},
                    {"restoreRequired", true},
                    {"progress", 88},
                    {"message", "Applying coordinates…"}});
    expect_applies(ready_machine(), events::LocationClearing{},
                   {{"phase", "restoringRealLocation"},
                    {"restoreRequired", true},
                    {"progress", 50},
                    {"message", "Clearing simulated location…"}});
    const Json cleared = {{"phase", "ready"},      {"tunnel", "stopped"},      {"dvt", "stopped"},
                          {"simulation", nullptr}, {"restoreRequired", false}, {"progress", 100}};
    Json with_session = cleared;
    with_session["message"] = "The clear command completed. GPS may take a moment to settle.";
    expect_applies(active_machine(), events::LocationCleared{true}, with_session);
    Json without_session = cleared;
    without_session["message"] =
        "No active Quorvane session was recorded; a defensive clear completed.";
    expect_applies(active_machine(), events::LocationCleared{false}, without_session);
}

TEST(DeviceStateMachine, SimulationStartedRecordsTheRequest) {
    struct Case {
        TunnelState tunnel;
        DvtState dvt;
    };
    for (const Case& c : {Case{TunnelState::NotRequired, DvtState::Stopped},
                          Case{TunnelState::Running, DvtState::Ready}}) {
        DeviceStateMachine machine = ready_machine();
        const DeviceStatus after =
            machine.apply(events::SimulationStarted{fixed_request(), c.tunnel});
        EXPECT_EQ(after.phase, DevicePhase::LocationActive);
        EXPECT_EQ(after.tunnel, c.tunnel);
        EXPECT_EQ(after.dvt, c.dvt);
        EXPECT_EQ(after.progress, 100);
        EXPECT_TRUE(after.restore_required);
        EXPECT_EQ(after.message, "Location simulation is active.");
        EXPECT_FALSE(after.technical_details.has_value());
        ASSERT_TRUE(after.simulation.has_value());
        ActiveSimulation expected = ActiveSimulation::from_request(fixed_request());
        expected.started_at = after.simulation->started_at;
        EXPECT_EQ(*after.simulation, expected);
    }
}

TEST(DeviceStateMachine, SimulationStatusUpdatesOnlyARecordedSimulation) {
    SimulationTelemetry telemetry;
    telemetry.route = {RoutePoint{59.33, 18.07, 1.5, 13.9, true}};
    telemetry.center = {59.3293, 18.0686};
    telemetry.current = {59.33, 18.07};
    telemetry.radius_meters = 3;
    telemetry.interval_seconds = 5;
    telemetry.speed_meters_per_second = 0.5;
    telemetry.distance_meters = 1.5;
    telemetry.update_count = 7;
    telemetry.paused = true;
    telemetry.mode = SimulationMode::MicroRoute;

    DeviceStateMachine machine = active_machine();
    machine.apply(events::Failed{error_with(BridgeErrorCode::Internal)});
    const ActiveSimulation before = *machine.snapshot().simulation;
    const DeviceStatus after = machine.apply(events::SimulationStatusReceived{telemetry});
    ActiveSimulation expected = before;
    expected.route = telemetry.route;
    expected.center = telemetry.center;
    expected.latitude = 59.33;
    expected.longitude = 18.07;
    expected.radius_meters = 3;
    expected.interval_seconds = 5;
    expected.speed_meters_per_second = 0.5;
    expected.distance_meters = 1.5;
    expected.update_count = 7;
    expected.paused = true;
    expected.mode = SimulationMode::MicroRoute;
    EXPECT_EQ(after.simulation, expected) << "label and start time stay those of the record";
    EXPECT_EQ(after.phase, DevicePhase::LocationActive);
    EXPECT_EQ(after.message, "Location simulation is paused at the last sent position.");
    EXPECT_EQ(after.progress, 0) << "progress is kept";

    telemetry.paused = false;
    EXPECT_EQ(machine.apply(events::SimulationStatusReceived{telemetry}).message,
              "Location simulation is active.");

    expect_applies(empty_machine(), events::SimulationStatusReceived{telemetry}, Json::object());
}

TEST(DeviceStateMachine, CancellationDependsOnAKnownDevice) {
    expect_applies(active_machine(), events::OperationCancelled{},
                   {{"phase", "ready"},
                    {"tunnel", "stopped"},
                    {"dvt", "stopped"},
                    {"progress", 100},
                    {"message", "The current device operation was cancelled safely."}});
    expect_applies(empty_machine(), events::OperationCancelled{},
                   {{"phase", "noDevice"},
                    {"tunnel", "stopped"},
                    {"dvt", "stopped"},
                    {"progress", 0},
                    {"message", "The current device operation was cancelled safely."}});
}

TEST(DeviceStateMachine, FailureEventsSetComponentStatesByCode) {
    struct Case {
        const char* name;
        MachineEvent event;
        Json patch;
    };
    const Json failure = {{"phase", "error"}, {"progress", 0}, {"message", "It broke."}};
    auto with = [&](Json extra) {
        Json patch = failure;
        for (const auto& [key, value] : extra.items()) {
            patch[key] = value;
        }
        return patch;
    };
    std::vector<Case> cases;
    for (BridgeErrorCode code :
         {BridgeErrorCode::ConnectionFailed, BridgeErrorCode::TunnelPrivilegesRequired,
          BridgeErrorCode::TunnelUnavailable, BridgeErrorCode::Timeout}) {
        cases.push_back({"cleanup, connection broken",
                         events::FailedAfterCleanup{error_with(code, "why")},
                         with({{"tunnel", "error"},
                               {"dvt", "error"},
                               {"simulation", nullptr},
                               {"restoreRequired", false},
                               {"technicalDetails", "why"}})});
    }
    cases.push_back({"cleanup, other code",
                     events::FailedAfterCleanup{error_with(BridgeErrorCode::Busy)},
                     with({{"tunnel", "stopped"},
                           {"dvt", "stopped"},
                           {"simulation", nullptr},
                           {"restoreRequired", false}})});
    for (BridgeErrorCode code : {BridgeErrorCode::TunnelPrivilegesRequired,
                                 BridgeErrorCode::TunnelUnavailable, BridgeErrorCode::Timeout}) {
        cases.push_back({"failed, tunnel", events::Failed{error_with(code)},
                         with({{"tunnel", "error"}, {"dvt", "error"}})});
    }
    for (BridgeErrorCode code :
         {BridgeErrorCode::DeveloperImageUnavailable, BridgeErrorCode::DeveloperImageMountFailed}) {
        cases.push_back({"failed, image", events::Failed{error_with(code, "image")},
                         with({{"developerImage", "error"}, {"technicalDetails", "image"}})});
    }
    for (BridgeErrorCode code :
         {BridgeErrorCode::ConnectionFailed, BridgeErrorCode::LocationClearFailed}) {
        cases.push_back(
            {"failed, dvt", events::Failed{error_with(code)}, with({{"dvt", "error"}})});
    }
    cases.push_back({"failed, other", events::Failed{error_with(BridgeErrorCode::Busy)}, failure});
    cases.push_back({"restore required",
                     events::FailedRestoreRequired{error_with(BridgeErrorCode::Busy, "")},
                     with({{"tunnel", "error"},
                           {"dvt", "error"},
                           {"restoreRequired", true},
                           {"technicalDetails", ""}})});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_applies(active_machine(), std::move(c.event), c.patch);
    }
}

// What a progress line changes besides its sentence and its progress: the states the bridge and
// the page act on. (That every line the worker sends has a sentence of its own is checked against
// the simulated worker in progress_lines_test.cpp.)
TEST(DeviceStateMachine, WorkerProgressLinesMoveTheComponentStates) {
    struct Case {
        const char* event;
        DevicePhase phase;
        TunnelState tunnel;
        DvtState dvt;
        bool restore_required;
    };
    // From a ready machine: phase ready, tunnel running, DVT ready, nothing to restore.
    const std::vector<Case> cases = {
        {"dvt_checking", DevicePhase::Ready, TunnelState::Running, DvtState::Checking, false},
        {"dvt_ready", DevicePhase::Ready, TunnelState::Running, DvtState::Ready, false},
        {"tunnel_starting", DevicePhase::StartingTunnel, TunnelState::Starting, DvtState::Stopped,
         false},
        {"tunnel_ready", DevicePhase::StartingTunnel, TunnelState::Running, DvtState::Stopped,
         false},
        {"device_detected", DevicePhase::Ready, TunnelState::Running, DvtState::Ready, false},
        {"device_info", DevicePhase::Ready, TunnelState::Running, DvtState::Ready, false},
        {"location_applying", DevicePhase::ApplyingLocation, TunnelState::Running, DvtState::Ready,
         true},
        {"location_applied", DevicePhase::Ready, TunnelState::Running, DvtState::Ready, false},
        {"location_clearing", DevicePhase::RestoringRealLocation, TunnelState::Running,
         DvtState::Ready, true},
        {"location_cleared", DevicePhase::Ready, TunnelState::Running, DvtState::Ready, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        DeviceStateMachine machine = ready_machine();
        const DeviceStatus after =
            machine.apply(events::WorkerProgressReceived{WorkerProgress{c.event, "stage"}});
        EXPECT_EQ(after.phase, c.phase);
        EXPECT_EQ(after.tunnel, c.tunnel);
        EXPECT_EQ(after.dvt, c.dvt);
        EXPECT_EQ(after.restore_required, c.restore_required);
        EXPECT_EQ(after.technical_details, "Bridge stage: stage");
    }
    // A name the machine does not know (names compare case-sensitively) changes only the details.
    for (const char* unknown : {"something_new", "DVT_CHECKING"}) {
        expect_applies(ready_machine(),
                       events::WorkerProgressReceived{WorkerProgress{unknown, "whatever"}},
                       {{"technicalDetails", "Bridge stage: whatever"}});
    }
    // A failure line says nothing of its own: the error arrives with the request's reply.
    expect_applies(ready_machine(),
                   events::WorkerProgressReceived{WorkerProgress{"operation_failed", "no_device"}},
                   Json::object());
}

// Every preparation line puts the phone in preparation; a stage the machine does not know
// (stages compare case-sensitively) reads as the general preparation step. (That each stage the
// worker sends has a sentence of its own is checked in progress_lines_test.cpp.)
TEST(DeviceStateMachine, PreparationLinesPutThePhoneInPreparation) {
    const auto prepare = [](const char* stage) {
        return ready_machine().apply(
            events::WorkerProgressReceived{WorkerProgress{"prepare_checking", stage}});
    };
    for (const char* stage : {"lockdown_connect", "something_else", "LOCKDOWN_CONNECT"}) {
        SCOPED_TRACE(stage);
        const DeviceStatus after = prepare(stage);
        EXPECT_EQ(after.phase, DevicePhase::PreparingDeveloperServices);
        EXPECT_EQ(after.developer_image, DeveloperImageState::Mounting);
        EXPECT_EQ(after.dvt, DvtState::Stopped);
        EXPECT_EQ(after.technical_details, std::string("Bridge stage: ") + stage);
    }
    const DeviceStatus general = prepare("something_else");
    EXPECT_EQ(general.progress, 36);
    EXPECT_EQ(general.message, "Preparing Developer Disk Image services…");
    EXPECT_EQ(prepare("LOCKDOWN_CONNECT").message, general.message);
    EXPECT_NE(prepare("lockdown_connect").message, general.message);
}

TEST(DeviceStateMachine, ProgressMayGoDown) {
    DeviceStateMachine machine;
    EXPECT_EQ(machine.apply(events::DeviceDetected{phone("a")}).progress, 20);
    EXPECT_EQ(machine
                  .apply(events::WorkerProgressReceived{
                      WorkerProgress{"device_detected", "usbmux_lookup"}})
                  .progress,
              12);
}

TEST(DeviceStateMachine, TheStageIsRedactedBeforeItIsShown) {
    DeviceStateMachine machine(Redactor(std::string("/home/tester")));
    const DeviceStatus after = machine.apply(events::WorkerProgressReceived{
        WorkerProgress{"tunnel_starting", "00008110-0012345678ABCDEF"}});
    EXPECT_EQ(after.technical_details, "Bridge stage: <device-id>");
}

TEST(DeviceStateMachine, RestoreRequirementSurvivesEverythingButAClearOrConfirmedCleanup) {
    const std::vector<MachineEvent> keeping = {
        events::DeviceDisconnected{},
        events::DeviceDetected{phone("a")},
        events::IdentityRefreshed{phone("b"), DeveloperImageState::Unknown},
        events::LockDetected{phone("c")},
        events::TrustPending{phone("d")},
        events::DeveloperModeOff{phone("e")},
        events::PreparationStarted{},
        events::TunnelStarting{},
        events::ServicesReady{TunnelState::Stopped},
        events::DeveloperImageReady{TunnelState::Stopped},
        events::OperationCancelled{},
        events::Failed{error_with(BridgeErrorCode::Internal)},
        events::FailedRestoreRequired{error_with(BridgeErrorCode::Internal)},
        events::WorkerProgressReceived{WorkerProgress{"location_cleared", "x"}},
    };
    for (const MachineEvent& event : keeping) {
        DeviceStateMachine machine = active_machine();
        const DeviceStatus after = machine.apply(event);
        EXPECT_TRUE(after.restore_required) << "event index " << event.index();
        EXPECT_TRUE(after.simulation.has_value()) << "event index " << event.index();
    }
}

}  // namespace
}  // namespace quorvane
