// The phone's readiness as the interface presents it, derived from the merged status alone.
import { PLACEHOLDER_IDENTITY_VALUES } from "./identity";
import type {
  ActiveSimulation,
  DeveloperImageState,
  DeveloperMode,
  DeviceInfo,
  DevicePhase,
  DvtState,
  StoreStatus,
  TunnelState,
} from "./types";

export type DeviceOperation =
  | "idle"
  | "checkingDevice"
  | "preparingDeveloperServices"
  | "startingDeveloperConnection"
  | "applyingLocation"
  | "restoringLocation";

export type RestoreState = "restoring" | "failed" | "required" | "notRequired";

export type ReadinessLevel =
  | "disconnected"
  | "restoring"
  | "active"
  | "error"
  | "actionRequired"
  | "checking"
  | "ready"
  | "developerConnectionRequired";

export interface Readiness {
  level: ReadinessLevel;
  isReady: boolean;
  canStartSimulation: boolean;
  title: string;
  detail: string;
  actionLabel: string;
  missingRequirement: string | null;
}

export interface DeviceStateView {
  source: StoreStatus;
  connection: { state: "disconnected" | "usb" | "network"; connected: boolean };
  identity: { state: "unknown" | "known" | "partial"; device: DeviceInfo | null };
  pairing: "paired" | "notPaired" | "unknown";
  trust: "trusted" | "required" | "unknown";
  lock: "unlocked" | "locked" | "unknown";
  developerMode: DeveloperMode;
  developerImage: DeveloperImageState;
  tunnel: TunnelState;
  dvt: DvtState;
  simulation: { active: boolean; value: ActiveSimulation | null };
  restore: { state: RestoreState; required: boolean };
  operation: { current: DeviceOperation; busy: boolean; cancelable: boolean; progress: number };
  lastVerifiedAt: string | null;
  readiness: Readiness;
}

/** The backend's message when it cannot choose among the phones connected. */
export const SEVERAL_PHONES_MESSAGE =
  "More than one iPhone is connected. Disconnect the others, then choose Check again.";

/** The backend's refusal of device commands while Quorvane closes or installs an app update. */
export const BACKEND_HELD_MESSAGE =
  "Quorvane is closing or installing an app update. Wait for it to finish, then try again.";

/** True while no phone is chosen because more than one is connected. */
export function severalPhonesConnected(status: Pick<StoreStatus, "device" | "phase" | "message">): boolean {
  return !status.device && status.phase === "error" && status.message === SEVERAL_PHONES_MESSAGE;
}

/**
 * True for the page's own device check refused while Quorvane installs an app update (or closes):
 * nothing was learnt about the phones, so the page does not claim that none is connected.
 */
export function checkRefusedWhileHeld(status: Pick<StoreStatus, "device" | "phase" | "message" | "recoverable">): boolean {
  return !status.device && status.phase === "error" && status.recoverable === true && status.message === BACKEND_HELD_MESSAGE;
}

/** What the page calls the phone: its name, or why there is none to name. */
export function phoneHeading(state: Pick<DeviceStateView, "source" | "identity">): string {
  const device = state.identity.device;
  if (device) return device.name;
  if (severalPhonesConnected(state.source)) return "More than one iPhone connected";
  return checkRefusedWhileHeld(state.source) ? "iPhone not checked" : "No iPhone connected";
}

/**
 * A locked phone is known only by the provisional identity the backend gives before it can read the
 * phone: its pairing and Developer Mode there are placeholders, not facts.
 */
function provisionalWhileLocked(device: DeviceInfo | null, identityKnown: boolean): boolean {
  return device !== null && !identityKnown && !device.unlocked;
}

export function isKnownIdentityValue(value: string | null | undefined): boolean {
  const normalised = (value ?? "").trim().toLowerCase();
  return !PLACEHOLDER_IDENTITY_VALUES.includes(normalised);
}

const OPERATION_BY_PHASE: Partial<Record<DevicePhase, DeviceOperation>> = {
  deviceDetected: "checkingDevice",
  preparingDeveloperServices: "preparingDeveloperServices",
  startingTunnel: "startingDeveloperConnection",
  applyingLocation: "applyingLocation",
  restoringRealLocation: "restoringLocation",
};

export function operationForPhase(status: Pick<StoreStatus, "phase">): DeviceOperation {
  return OPERATION_BY_PHASE[status.phase] ?? "idle";
}

export function restoreStateOf(status: StoreStatus): RestoreState {
  if (status.phase === "restoringRealLocation") return "restoring";
  if (status.restoreRequired && (status.phase === "error" || !status.simulation)) return "failed";
  if (status.restoreRequired) return "required";
  return "notRequired";
}

/** The leading whole number of a version text ("17.4.1" gives 17), or null. */
export function leadingVersionNumber(version: string): number | null {
  const match = /^\s*(\d+)/.exec(version.split(".")[0] ?? "");
  return match ? Number.parseInt(match[1], 10) : null;
}

export function iosMajorVersion(device: DeviceInfo | null | undefined): number | null {
  if (!device || !isKnownIdentityValue(device.iosVersion)) return null;
  return leadingVersionNumber(device.iosVersion);
}

function readiness(
  level: ReadinessLevel,
  title: string,
  detail: string,
  actionLabel: string,
  missingRequirement: string | null,
): Readiness {
  const isReady = level === "ready";
  const canStartSimulation = isReady || level === "developerConnectionRequired";
  return { level, isReady, canStartSimulation, title, detail, actionLabel, missingRequirement };
}

// Rule order leaves "checkingDevice" to the identity rule; its copy matches that rule.
const BUSY_COPY: Record<Exclude<DeviceOperation, "idle">, [string, string]> = {
  preparingDeveloperServices: ["Preparing developer services", "Checking and mounting the Developer Disk Image…"],
  startingDeveloperConnection: ["Starting developer connection", "Opening the temporary local tunnel and checking DVT…"],
  applyingLocation: [
    "Applying the selected location",
    "Keep the iPhone connected until the location command is acknowledged…",
  ],
  restoringLocation: ["Restoring real location", "Waiting for the defensive clear to complete…"],
  checkingDevice: ["Checking your iPhone", "Quorvane found the device and is reading its authorized Lockdown identity."],
};

function restoreReadiness(status: StoreStatus): Readiness {
  if (status.phase === "restoringRealLocation") {
    return readiness(
      "restoring",
      "Restoring real location",
      "Keep the iPhone connected while Quorvane completes the defensive clear.",
      "Keep app open",
      "Location restore is in progress",
    );
  }
  if (status.simulation && status.phase === "locationActive") {
    return readiness(
      "active",
      status.simulation.paused ? "Simulated location is paused" : "Simulated location is active",
      "The restore action remains available until the clear operation is confirmed.",
      "Stop and restore",
      null,
    );
  }
  return readiness(
    "error",
    "Location may still be active",
    "A clear operation has not been confirmed. Reconnect the same iPhone and restore its real location.",
    "Stop and restore",
    "A location restore is required",
  );
}

export function deriveReadiness(status: StoreStatus, allReady: boolean | null, identityKnown: boolean): Readiness {
  const { device, phase } = status;
  // A check that failed before any phone was chosen (several phones, no answer) says why in its message.
  if (!device && phase === "error" && status.message) {
    return readiness("error", "Quorvane needs your attention", status.message, "Check again", "The last check failed");
  }
  if (!device || phase === "noDevice") {
    return readiness(
      "disconnected",
      "Connect your iPhone",
      "Connect an unlocked iPhone with USB, then keep it nearby while Quorvane checks authorization.",
      "Check again",
      "No iPhone is connected",
    );
  }
  if (status.restoreRequired && phase !== "applyingLocation") return restoreReadiness(status);
  if (!device.unlocked || phase === "deviceLocked") {
    return readiness(
      "actionRequired",
      "Unlock your iPhone",
      "Unlock it with its passcode, leave the screen on, then check again.",
      "I\u2019ve unlocked it",
      "The iPhone is locked",
    );
  }
  if (!device.paired || phase === "trustRequired") {
    return readiness(
      "actionRequired",
      "Trust this computer",
      "Tap Trust on the iPhone and enter its passcode. Quorvane cannot approve this prompt for you.",
      "I\u2019ve tapped Trust",
      "Trust authorization is required",
    );
  }
  if (!identityKnown || phase === "deviceDetected") {
    return readiness(
      "checking",
      "Checking your iPhone",
      "Quorvane found the device and is reading its authorized Lockdown identity.",
      "Check again",
      "Device identity or iOS version is still being checked",
    );
  }
  const major = iosMajorVersion(device);
  if (phase === "developerModeRequired" || (major !== null && major >= 16 && device.developerMode !== "enabled")) {
    return readiness(
      "actionRequired",
      "Enable Developer Mode",
      "Quorvane uses Apple\u2019s developer location simulation services. Developer Mode must be enabled on the iPhone.",
      "Check again",
      "Developer Mode is not enabled",
    );
  }
  if (allReady === null) {
    return readiness(
      "checking",
      "Checking local services",
      "Quorvane is verifying its private device runtime and Apple USB services.",
      "Run diagnostics",
      "Local services have not been verified",
    );
  }
  if (!allReady) {
    return readiness(
      "error",
      "Local setup needs repair",
      "Quorvane cannot continue until its local device service is available again.",
      "Repair setup",
      "A required local dependency needs attention",
    );
  }
  if (phase === "error") {
    if (status.tunnel === "error" || status.dvt === "error") {
      return readiness(
        "error",
        "Developer connection needs attention",
        "The iPhone identity is available, but the developer tunnel or DVT service did not complete.",
        "Try again",
        "Developer services are unavailable",
      );
    }
    return readiness(
      "error",
      "Quorvane needs your attention",
      "The last device operation did not complete. Check the details, then try again.",
      "Try again",
      "The last check failed",
    );
  }
  const operation = operationForPhase(status);
  if (operation !== "idle") {
    const [title, detail] = BUSY_COPY[operation];
    return readiness(
      "checking",
      title,
      detail,
      operation === "restoringLocation" ? "Keep app open" : "Cancel operation",
      "A device operation is in progress",
    );
  }
  const mounted = status.developerImage === "mounted";
  if (mounted && (status.tunnel === "notRequired" || (status.tunnel === "running" && status.dvt === "ready"))) {
    return readiness(
      "ready",
      "Ready",
      "The authorized iPhone and required developer services are prepared.",
      "Start simulation",
      null,
    );
  }
  if (mounted) {
    return readiness(
      "developerConnectionRequired",
      "Developer connection is idle",
      "Quorvane will open the temporary developer connection when you start the simulation.",
      "Start simulation",
      "The developer connection is not running",
    );
  }
  return readiness(
    "developerConnectionRequired",
    "Prepare developer services",
    "Mount the Developer Disk Image before opening the temporary developer connection.",
    "Prepare developer services",
    "The Developer Disk Image is not mounted",
  );
}

function clampProgress(progress: number): number {
  if (!Number.isFinite(progress)) return 0;
  return Math.min(100, Math.max(0, progress));
}

export function deriveDeviceState(
  status: StoreStatus,
  lastVerifiedAt: string | null,
  allReady: boolean | null,
): DeviceStateView {
  const device = status.device ?? null;
  const disconnected = !device || status.phase === "noDevice";
  const connectionState = disconnected ? "disconnected" : device.connectionType;
  const identityState = !device
    ? "unknown"
    : isKnownIdentityValue(device.model) && isKnownIdentityValue(device.iosVersion)
      ? "known"
      : "partial";
  const current = operationForPhase(status);
  const restore = restoreStateOf(status);
  const lock = device ? (device.unlocked ? "unlocked" : "locked") : "unknown";
  const provisional = provisionalWhileLocked(device, identityState === "known");
  const read = device !== null && !provisional;
  return {
    source: status,
    connection: { state: connectionState, connected: connectionState !== "disconnected" },
    identity: { state: identityState, device },
    pairing: read ? (device.paired ? "paired" : "notPaired") : "unknown",
    trust: read ? (device.paired ? "trusted" : "required") : "unknown",
    lock,
    developerMode: read ? device.developerMode : "unknown",
    developerImage: status.developerImage,
    tunnel: status.tunnel,
    dvt: status.dvt,
    simulation: { active: Boolean(status.simulation), value: status.simulation ?? null },
    restore: { state: restore, required: restore !== "notRequired" },
    operation: {
      current,
      busy: current !== "idle",
      cancelable:
        current === "preparingDeveloperServices" ||
        current === "startingDeveloperConnection" ||
        current === "applyingLocation",
      progress: clampProgress(status.progress),
    },
    lastVerifiedAt,
    readiness: deriveReadiness(status, allReady, identityState === "known"),
  };
}
