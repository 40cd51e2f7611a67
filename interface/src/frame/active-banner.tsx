import { Clock3, RotateCcw } from "lucide-react";
import { m } from "motion/react";
import { useEffect, useReducer, useRef } from "react";
import { formatElapsed } from "../device/elapsed";
import { isBusyPhase, type SimulationMode } from "../device/types";
import { useApp } from "../store/app-provider";
import { MOTION_PRESETS } from "./motion";

const BANNER_MODE_LABELS: Partial<Record<SimulationMode, string>> = {
  precisionTest: "Precision Test",
  microRoute: "Micro Route",
  kovRoute: "Kov Route",
};

export function bannerModeLabel(mode: string): string {
  return BANNER_MODE_LABELS[mode as SimulationMode] ?? "Fixed";
}

export function ActiveBanner() {
  const { deviceState, status, stopSimulation } = useApp();
  const [, tick] = useReducer((count: number) => count + 1, 0);
  useEffect(() => {
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, []);
  // While the banner leaves, the record is already gone: keep showing the last one.
  const lastSimulation = useRef(deviceState.simulation.value);
  if (deviceState.simulation.value) lastSimulation.current = deviceState.simulation.value;
  const simulation = lastSimulation.current;
  if (!simulation) return null;
  return (
    <m.section
      layout
      className="active-banner"
      aria-label="Simulated location active"
      initial={{ opacity: 0, y: -12 }}
      animate={{ opacity: 1, y: 0 }}
      exit={{ opacity: 0, y: -12 }}
      transition={MOTION_PRESETS.spring}
    >
      <div className="active-banner-title">
        <span className="active-beacon" aria-hidden="true" />
        <div>
          <strong>Simulated location active</strong>
          <span>{simulation.label}</span>
        </div>
      </div>
      <div className="active-banner-data tabular">
        <span>
          <Clock3 size={14} aria-hidden="true" />{" "}
          <time dateTime={simulation.startedAt}>{formatElapsed(simulation.startedAt, Date.now())}</time>
        </span>
        <span>{bannerModeLabel(simulation.mode)}</span>
        <span>{simulation.paused ? "Updates paused" : `${simulation.updateCount} updates`}</span>
      </div>
      <button
        type="button"
        className="button button-danger button-compact"
        onClick={() => void stopSimulation()}
        disabled={isBusyPhase(status.phase)}
      >
        <RotateCcw size={15} aria-hidden="true" />
        Stop and restore
      </button>
    </m.section>
  );
}
