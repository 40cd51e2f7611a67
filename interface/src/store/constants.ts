import type { Location, SimulationConfig, StoreStatus } from "../device/types";

/** Shown before the backend has answered. */
export const INITIAL_STATUS: StoreStatus = Object.freeze({
  phase: "deviceDetected",
  device: null,
  tunnel: "stopped",
  developerImage: "unknown",
  dvt: "stopped",
  simulation: null,
  restoreRequired: false,
  progress: 10,
  message: "Checking for an authorized iPhone\u2026",
});

export const DEFAULT_TARGET: Location = Object.freeze({
  latitude: 42.3916389,
  longitude: 1.8135278,
  label: "Required test center",
});

export const DEFAULT_SIMULATION_CONFIG: SimulationConfig = Object.freeze({
  mode: "fixed",
  radiusMeters: 2,
  intervalSeconds: 20,
  speedMetersPerSecond: 0.05,
  seed: null,
  kovRoute: null,
});
