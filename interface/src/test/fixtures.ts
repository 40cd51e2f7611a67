import type {
  ActiveSimulation,
  DeviceInfo,
  DeviceStatus,
  EnvironmentReport,
  KovRoutePlan,
  RoutePoint,
} from "../device/types";
import { defaultRouteSpeeds } from "../routing/travel-profiles";

export function device(overrides: Partial<DeviceInfo> = {}): DeviceInfo {
  return {
    id: "device-1",
    name: "Test iPhone",
    model: "iPhone 15",
    productType: "iPhone15,4",
    iosVersion: "17.4.1",
    connectionType: "usb",
    paired: true,
    unlocked: true,
    developerMode: "enabled",
    maskedUdid: "000081\u2022\u2022\u2022\u2022\u2022\u20221234",
    ...overrides,
  };
}

export function simulation(overrides: Partial<ActiveSimulation> = {}): ActiveSimulation {
  return {
    latitude: 42.39,
    longitude: 1.81,
    label: "Test center",
    startedAt: "2024-05-01T10:00:00Z",
    mode: "fixed",
    center: { latitude: 42.39, longitude: 1.81 },
    radiusMeters: 2,
    intervalSeconds: 20,
    speedMetersPerSecond: 0.05,
    paused: false,
    distanceMeters: 0,
    updateCount: 3,
    route: [{ latitude: 42.39, longitude: 1.81, distanceMeters: 0 }],
    ...overrides,
  };
}

export function status(overrides: Partial<DeviceStatus> = {}): DeviceStatus {
  return {
    phase: "ready",
    device: device(),
    tunnel: "running",
    developerImage: "mounted",
    dvt: "ready",
    simulation: null,
    restoreRequired: false,
    progress: 100,
    message: "Ready.",
    ...overrides,
  };
}

export function activeStatus(overrides: Partial<DeviceStatus> = {}): DeviceStatus {
  return status({
    phase: "locationActive",
    simulation: simulation(),
    restoreRequired: true,
    message: "Simulated location active.",
    ...overrides,
  });
}

export function noDeviceStatus(overrides: Partial<DeviceStatus> = {}): DeviceStatus {
  return status({
    phase: "noDevice",
    device: null,
    tunnel: "stopped",
    developerImage: "unknown",
    dvt: "stopped",
    progress: 0,
    message: "Connect an unlocked iPhone with a USB cable.",
    ...overrides,
  });
}

export function report(allReady = true): EnvironmentReport {
  return {
    platform: "Linux x86_64",
    pythonVersion: "3.12.1",
    pymobiledeviceVersion: "10.3.0",
    checks: [{ id: "python", label: "Python", status: allReady ? "ready" : "missing", detail: "" }],
    allReady,
  };
}

/** A calculated walking route of two stops, 1.5 km apart, at the profile's default speeds. */
export function routePlan(overrides: Partial<KovRoutePlan> = {}): KovRoutePlan {
  return {
    profile: "walking",
    ...defaultRouteSpeeds("walking"),
    stops: [
      { id: "p1", label: "Plan start", latitude: 41.38, longitude: 2.17, dwellSeconds: 0, routeDistanceMeters: 0 },
      { id: "p2", label: "Plan end", latitude: 41.39, longitude: 2.18, dwellSeconds: 60, routeDistanceMeters: 1500 },
    ],
    path: [
      { latitude: 41.38, longitude: 2.17, distanceMeters: 0 },
      { latitude: 41.39, longitude: 2.18, distanceMeters: 1500 },
    ],
    totalDistanceMeters: 1500,
    estimatedTravelSeconds: 1200,
    calculatedAt: "2024-05-01T10:00:00.000Z",
    ...overrides,
  };
}

/** A path of `count` points, 100 m apart along it, each with the `extra` fields (road speeds, say). */
export function routePath(count: number, extra: Partial<RoutePoint> = {}): RoutePoint[] {
  return Array.from({ length: count }, (_, i) => ({
    latitude: 41.38,
    longitude: 2.17 + i * 0.0012,
    distanceMeters: i * 100,
    ...extra,
  }));
}
