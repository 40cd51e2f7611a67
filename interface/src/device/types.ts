// JSON forms exchanged with the backend over the page bridge.

export type DevicePhase =
  | "noDevice"
  | "deviceDetected"
  | "deviceLocked"
  | "trustRequired"
  | "developerModeRequired"
  | "preparingDeveloperServices"
  | "startingTunnel"
  | "ready"
  | "applyingLocation"
  | "locationActive"
  | "restoringRealLocation"
  | "error";

export type TunnelState = "notRequired" | "stopped" | "starting" | "running" | "error";
export type DeveloperImageState = "unknown" | "notMounted" | "mounting" | "mounted" | "error";
export type DvtState = "stopped" | "checking" | "ready" | "error";
export type ConnectionType = "usb" | "network";
export type DeveloperMode = "enabled" | "disabled" | "unknown";

export interface DeviceInfo {
  id: string;
  name: string;
  model: string;
  productType: string;
  iosVersion: string;
  connectionType: ConnectionType;
  paired: boolean;
  unlocked: boolean;
  developerMode: DeveloperMode;
  maskedUdid: string;
}

export type SimulationMode = "fixed" | "precisionTest" | "microRoute" | "kovRoute";
export type TravelProfile = "walking" | "cycling" | "driving";
export type RouteSpeedSource = "custom" | "roadLimits";

export interface RoutePoint {
  latitude: number;
  longitude: number;
  distanceMeters: number;
  roadSpeedMetersPerSecond?: number;
  speedLimitKnown?: boolean;
}

export interface KovRouteStop {
  latitude: number;
  longitude: number;
  dwellSeconds: number;
  routeDistanceMeters: number;
  id?: string;
  label?: string;
}

export interface KovRoutePlan {
  profile: TravelProfile;
  speedSource: RouteSpeedSource;
  fixedSpeedMetersPerSecond: number;
  minSpeedMetersPerSecond: number;
  maxSpeedMetersPerSecond: number;
  variableSpeed: boolean;
  trafficStops: boolean;
  stops: KovRouteStop[];
  path: RoutePoint[];
  totalDistanceMeters: number;
  estimatedTravelSeconds?: number;
  calculatedAt?: string;
  [extra: string]: unknown;
}

export interface ActiveSimulation {
  latitude: number;
  longitude: number;
  label: string;
  startedAt: string;
  mode: SimulationMode;
  center: { latitude: number; longitude: number };
  radiusMeters: number;
  intervalSeconds: number;
  speedMetersPerSecond: number;
  paused: boolean;
  distanceMeters: number;
  updateCount: number;
  route: RoutePoint[];
}

export interface DeviceStatus {
  phase: DevicePhase;
  device: DeviceInfo | null;
  tunnel: TunnelState;
  developerImage: DeveloperImageState;
  dvt: DvtState;
  simulation: ActiveSimulation | null;
  restoreRequired: boolean;
  progress: number;
  message: string;
  technicalDetails?: string;
}

/** The status as the store holds it: `recoverable` marks error statuses the interface made itself. */
export interface StoreStatus extends DeviceStatus {
  recoverable?: boolean;
}

export interface DependencyCheck {
  id: string;
  label: string;
  status: "ready" | "missing" | "warning";
  detail: string;
  action?: string;
}

export interface EnvironmentReport {
  platform: string;
  pythonVersion: string | null;
  pymobiledeviceVersion: string | null;
  checks: DependencyCheck[];
  allReady: boolean;
}

export interface Location {
  latitude: number;
  longitude: number;
  label: string;
  [extra: string]: unknown;
}

export interface SimulationConfig {
  mode: SimulationMode;
  radiusMeters: number;
  intervalSeconds: number;
  speedMetersPerSecond: number;
  seed: string | null;
  kovRoute: KovRoutePlan | null;
}

export interface SimulationRequest {
  target: Location;
  config: SimulationConfig;
}

export type TimeoutProfile = "standard" | "patient";

/** Busy phases of `isBusyPhase`: the banner's Stop button is disabled in them. */
const OPERATION_PHASES: ReadonlySet<DevicePhase> = new Set<DevicePhase>([
  "preparingDeveloperServices",
  "startingTunnel",
  "applyingLocation",
  "restoringRealLocation",
]);

export function isBusyPhase(phase: DevicePhase): boolean {
  return OPERATION_PHASES.has(phase);
}

/** The backend's busy set, which also counts a device check in progress. */
export function isBackendBusyPhase(phase: DevicePhase): boolean {
  return phase === "deviceDetected" || OPERATION_PHASES.has(phase);
}
