import type { ActiveSimulation, DeviceInfo, DeviceStatus, EnvironmentReport } from "../device/types";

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
