import { Crosshair, Radar, Route, Waypoints, type LucideIcon } from "lucide-react";
import type { SimulationMode } from "../device/types";

/** The Map page's own names for the simulation modes, in the order of its mode buttons. */
export const SIMULATION_MODES: readonly { id: SimulationMode; label: string; detail: string; icon: LucideIcon }[] = [
  { id: "fixed", label: "Fixed", detail: "Hold one coordinate.", icon: Crosshair },
  { id: "precisionTest", label: "Precision", detail: "Sample nearby points inside the radius.", icon: Radar },
  { id: "microRoute", label: "Micro route", detail: "Move continuously around a small loop.", icon: Route },
  {
    id: "kovRoute",
    label: "Kov route",
    detail: "Build a timed, multi-stop route that follows real streets.",
    icon: Waypoints,
  },
];

export function simulationModeLabel(mode: string): string {
  return SIMULATION_MODES.find((entry) => entry.id === mode)?.label ?? "Fixed";
}
