import { describe, expect, it } from "vitest";
import { INITIAL_STATUS } from "../store/constants";
import { device, simulation, status } from "../test/fixtures";
import { deriveDeviceState, iosMajorVersion, isKnownIdentityValue, operationForPhase, restoreStateOf } from "./device-state";
import type { DevicePhase, StoreStatus } from "./types";

type Case = [name: string, status: StoreStatus, allReady: boolean | null, level: string, title: string];

const cases: Case[] = [
  ["no device", status({ device: null }), true, "disconnected", "Connect your iPhone"],
  ["phase noDevice with a device", status({ phase: "noDevice" }), true, "disconnected", "Connect your iPhone"],
  [
    "restoring",
    status({ phase: "restoringRealLocation", restoreRequired: true }),
    true,
    "restoring",
    "Restoring real location",
  ],
  [
    "active simulation with restore",
    status({ phase: "locationActive", restoreRequired: true, simulation: simulation() }),
    true,
    "active",
    "Simulated location is active",
  ],
  [
    "paused simulation with restore",
    status({ phase: "locationActive", restoreRequired: true, simulation: simulation({ paused: true }) }),
    true,
    "active",
    "Simulated location is paused",
  ],
  [
    "restore required after an error, simulation kept",
    status({ phase: "error", restoreRequired: true, simulation: simulation() }),
    true,
    "error",
    "Location may still be active",
  ],
  [
    "restore required while applying skips the restore rule",
    status({ phase: "applyingLocation", restoreRequired: true }),
    true,
    "checking",
    "Applying the selected location",
  ],
  ["locked device", status({ device: device({ unlocked: false }) }), true, "actionRequired", "Unlock your iPhone"],
  ["phase deviceLocked", status({ phase: "deviceLocked" }), true, "actionRequired", "Unlock your iPhone"],
  [
    "unpaired device during a check meets trust before identity",
    status({ phase: "deviceDetected", device: device({ paired: false }) }),
    true,
    "actionRequired",
    "Trust this computer",
  ],
  ["phase trustRequired", status({ phase: "trustRequired" }), true, "actionRequired", "Trust this computer"],
  ["phase deviceDetected", status({ phase: "deviceDetected" }), true, "checking", "Checking your iPhone"],
  [
    "unknown iOS version",
    status({ device: device({ iosVersion: "Unknown" }) }),
    true,
    "checking",
    "Checking your iPhone",
  ],
  [
    "iOS 16 with Developer Mode unknown",
    status({ device: device({ iosVersion: "16.0", developerMode: "unknown" }) }),
    true,
    "actionRequired",
    "Enable Developer Mode",
  ],
  [
    "iOS 15 with Developer Mode disabled passes",
    status({ device: device({ iosVersion: "15.8", developerMode: "disabled" }) }),
    true,
    "ready",
    "Ready",
  ],
  [
    "phase developerModeRequired",
    status({ phase: "developerModeRequired" }),
    true,
    "actionRequired",
    "Enable Developer Mode",
  ],
  ["no environment report yet, even when ready", status(), null, "checking", "Checking local services"],
  ["setup broken wins over an error", status({ phase: "error" }), false, "error", "Local setup needs repair"],
  [
    "setup broken wins over a busy operation",
    status({ phase: "preparingDeveloperServices" }),
    false,
    "error",
    "Local setup needs repair",
  ],
  [
    "error with a broken tunnel",
    status({ phase: "error", tunnel: "error" }),
    true,
    "error",
    "Developer connection needs attention",
  ],
  ["error with a broken DVT", status({ phase: "error", dvt: "error" }), true, "error", "Developer connection needs attention"],
  ["plain error", status({ phase: "error" }), true, "error", "Quorvane needs your attention"],
  [
    "preparing",
    status({ phase: "preparingDeveloperServices" }),
    true,
    "checking",
    "Preparing developer services",
  ],
  ["starting tunnel", status({ phase: "startingTunnel" }), true, "checking", "Starting developer connection"],
  [
    "restoring without the restore flag",
    status({ phase: "restoringRealLocation" }),
    true,
    "checking",
    "Restoring real location",
  ],
  ["tunnel not required", status({ tunnel: "notRequired", dvt: "stopped" }), true, "ready", "Ready"],
  [
    "image mounted, tunnel stopped",
    status({ tunnel: "stopped", dvt: "stopped" }),
    true,
    "developerConnectionRequired",
    "Developer connection is idle",
  ],
  [
    "image mounted, tunnel running, DVT still checking",
    status({ tunnel: "running", dvt: "checking" }),
    true,
    "developerConnectionRequired",
    "Developer connection is idle",
  ],
  [
    "image not mounted",
    status({ developerImage: "notMounted", tunnel: "stopped" }),
    true,
    "developerConnectionRequired",
    "Prepare developer services",
  ],
];

describe("readiness verdicts", () => {
  it.each(cases)("%s", (_name, input, allReady, level, title) => {
    const { readiness } = deriveDeviceState(input, null, allReady);
    expect(readiness.level).toBe(level);
    expect(readiness.title).toBe(title);
    expect(readiness.isReady).toBe(level === "ready");
    expect(readiness.canStartSimulation).toBe(level === "ready" || level === "developerConnectionRequired");
  });

  it.each([
    ["preparingDeveloperServices", "Cancel operation"],
    ["startingTunnel", "Cancel operation"],
    ["applyingLocation", "Cancel operation"],
    ["restoringRealLocation", "Keep app open"],
  ] as [DevicePhase, string][])("busy phase %s offers %s", (phase, actionLabel) => {
    const { readiness } = deriveDeviceState(status({ phase }), null, true);
    expect(readiness.actionLabel).toBe(actionLabel);
    expect(readiness.missingRequirement).toBe("A device operation is in progress");
  });

  it("labels of the fixed texts carry typographic apostrophes", () => {
    expect(deriveDeviceState(status({ phase: "deviceLocked" }), null, true).readiness.actionLabel).toBe(
      "I\u2019ve unlocked it",
    );
    expect(deriveDeviceState(status({ phase: "trustRequired" }), null, true).readiness.actionLabel).toBe(
      "I\u2019ve tapped Trust",
    );
  });
});

describe("an error without a device", () => {
  const SEVERAL = "More than one iPhone is connected. Disconnect the others, then choose Check again.";
  it.each([
    ["several phones", status({ phase: "error", device: null, message: SEVERAL }), SEVERAL],
    [
      "a failed first check with a restore pending",
      status({ phase: "error", device: null, restoreRequired: true, message: "No answer." }),
      "No answer.",
    ],
  ])("%s: shows the status's own message with Check again", (_case, input, detail) => {
    const { readiness, connection } = deriveDeviceState(input, null, true);
    expect(readiness).toEqual({
      level: "error",
      isReady: false,
      canStartSimulation: false,
      title: "Quorvane needs your attention",
      detail,
      actionLabel: "Check again",
      missingRequirement: "The last check failed",
    });
    expect(connection.connected).toBe(false);
  });

  it("without a message it still asks to connect a phone", () => {
    expect(deriveDeviceState(status({ phase: "error", device: null, message: "" }), null, true).readiness.title).toBe(
      "Connect your iPhone",
    );
  });
});

describe("device view", () => {
  it("before the first answer the view is disconnected and checking", () => {
    const view = deriveDeviceState(INITIAL_STATUS, null, null);
    expect(view.readiness.title).toBe("Connect your iPhone");
    expect(view.operation).toEqual({ current: "checkingDevice", busy: true, cancelable: false, progress: 10 });
    expect(view.connection).toEqual({ state: "disconnected", connected: false });
    expect(view.identity.state).toBe("unknown");
    expect([view.pairing, view.trust, view.lock, view.developerMode]).toEqual(["unknown", "unknown", "unknown", "unknown"]);
  });

  it("describes a connected phone", () => {
    const view = deriveDeviceState(
      status({ device: device({ connectionType: "network", paired: false, unlocked: false, developerMode: "disabled" }) }),
      "2024-05-01T10:00:00.000Z",
      true,
    );
    expect(view.connection).toEqual({ state: "network", connected: true });
    expect([view.pairing, view.trust, view.lock, view.developerMode]).toEqual([
      "notPaired",
      "required",
      "locked",
      "disabled",
    ]);
    expect(view.lastVerifiedAt).toBe("2024-05-01T10:00:00.000Z");
  });

  // The identity the backend gives a phone it has not read yet.
  const provisional = { model: "iPhone", iosVersion: "Unknown", developerMode: "unknown" } as const;
  it.each([
    [
      "a locked phone known only by its provisional identity",
      status({ phase: "deviceLocked", device: device({ ...provisional, paired: false, unlocked: false }) }),
      ["unknown", "unknown", "locked", "unknown"],
      "Unlock your iPhone",
    ],
    [
      "a locked phone whose provisional identity carries other placeholder values",
      status({ phase: "deviceLocked", device: device({ iosVersion: "Unknown", paired: true, unlocked: false, developerMode: "disabled" }) }),
      ["unknown", "unknown", "locked", "unknown"],
      "Unlock your iPhone",
    ],
    [
      "an unlocked phone that asks for trust: its refusal is a fact",
      status({ phase: "trustRequired", device: device({ ...provisional, paired: false }) }),
      ["notPaired", "required", "unlocked", "unknown"],
      "Trust this computer",
    ],
    [
      "a phone read before it was locked keeps what was read",
      status({ phase: "deviceLocked", device: device({ unlocked: false }) }),
      ["paired", "trusted", "locked", "enabled"],
      "Unlock your iPhone",
    ],
  ])("%s", (_case, input, expected, title) => {
    const view = deriveDeviceState(input, null, true);
    expect([view.pairing, view.trust, view.lock, view.developerMode]).toEqual(expected);
    expect(view.readiness.title).toBe(title);
  });

  it("while applying with a restore pending the operation is cancelable", () => {
    const view = deriveDeviceState(status({ phase: "applyingLocation", restoreRequired: true }), null, true);
    expect(view.readiness.actionLabel).toBe("Cancel operation");
    expect(view.operation.cancelable).toBe(true);
    expect(view.restore).toEqual({ state: "failed", required: true });
  });

  it.each([
    [130, 100],
    [-5, 0],
    [42, 42],
  ])("progress %d is shown as %d", (progress, expected) => {
    expect(deriveDeviceState(status({ progress }), null, true).operation.progress).toBe(expected);
  });

  it.each([
    ["Partial identity", device({ model: "iPhone" }), "partial"],
    ["Known identity", device(), "known"],
  ])("%s", (_name, phone, expected) => {
    expect(deriveDeviceState(status({ device: phone }), null, true).identity.state).toBe(expected);
  });
});

describe("helpers", () => {
  it.each([
    [status({ phase: "restoringRealLocation", restoreRequired: true }), "restoring"],
    [status({ phase: "error", restoreRequired: true, simulation: simulation() }), "failed"],
    [status({ phase: "ready", restoreRequired: true }), "failed"],
    [status({ phase: "locationActive", restoreRequired: true, simulation: simulation() }), "required"],
    [status({ phase: "locationActive", simulation: simulation() }), "notRequired"],
  ])("restore state %#", (input, expected) => {
    expect(restoreStateOf(input)).toBe(expected);
  });

  it.each([
    ["deviceDetected", "checkingDevice"],
    ["preparingDeveloperServices", "preparingDeveloperServices"],
    ["startingTunnel", "startingDeveloperConnection"],
    ["applyingLocation", "applyingLocation"],
    ["restoringRealLocation", "restoringLocation"],
    ["error", "idle"],
    ["locationActive", "idle"],
    ["somethingNew", "idle"],
  ])("phase %s is operation %s", (phase, operation) => {
    expect(operationForPhase({ phase: phase as DevicePhase })).toBe(operation);
  });

  it.each([
    ["17.4.1", 17],
    [" 16", 16],
    ["18beta.2", 18],
    ["beta", null],
    ["Unknown", null],
    ["", null],
  ])("iOS %j has major version %s", (iosVersion, expected) => {
    expect(iosMajorVersion(device({ iosVersion }))).toBe(expected);
  });

  it("iOS major version without a device is null", () => {
    expect(iosMajorVersion(null)).toBeNull();
  });

  it.each([
    ["", false],
    [" Unknown ", false],
    ["Connected iPhone", false],
    ["IPHONE", false],
    ["iPhone 15", true],
    ["17.4", true],
  ])("%j is a known identity value: %s", (value, expected) => {
    expect(isKnownIdentityValue(value)).toBe(expected);
  });
});
