import type { SimulationConfig, SimulationMode } from "../device/types";

/**
 * The configuration after the mode changes, wherever the change is made. A street route plays a point
 * every second at the route's pace; the other modes are held to what the backend accepts of them (an
 * update every 10 s or slower, at most 0.2 m/s) and carry no route plan.
 */
export function configForMode(config: SimulationConfig, mode: SimulationMode, routeSpeed: number): SimulationConfig {
  if (mode === "kovRoute") return { ...config, mode, intervalSeconds: 1, speedMetersPerSecond: routeSpeed };
  return {
    ...config,
    mode,
    intervalSeconds: Math.max(10, config.intervalSeconds),
    speedMetersPerSecond: Math.min(0.2, config.speedMetersPerSecond),
    kovRoute: null,
  };
}
