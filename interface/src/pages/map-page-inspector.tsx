// The parts of the Map page's side panel: the selected place, the running session, the coordinate
// editor, the motion controls, the readiness line, the actions and the recent places.
import {
  CircleCheck,
  Clipboard,
  Heart,
  Info,
  LoaderCircle,
  MapPin,
  Navigation,
  Pause,
  Play,
  RotateCcw,
} from "lucide-react";
import { AnimatePresence, m } from "motion/react";
import type { ReactNode } from "react";
import { formatCoordinates } from "../device/coordinates";
import type { DeviceStateView } from "../device/device-state";
import type { ActiveSimulation, Location, SimulationConfig } from "../device/types";
import { MOTION_PRESETS } from "../frame/motion";
import type { RecentLocation } from "../storage/records";
import { simulationModeLabel } from "./map-page-modes";

export function InspectorHero({
  target,
  running,
  isFavorite,
  onAddFavorite,
}: {
  target: Location;
  running: boolean;
  isFavorite: boolean;
  onAddFavorite(): void;
}) {
  return (
    <div className="inspector-hero">
      <span className="selected-pin" aria-hidden="true">
        <MapPin size={20} />
        {running ? null : (
          <m.span layoutId="signal-halo" className="selected-pin-halo" transition={MOTION_PRESETS.spring} />
        )}
      </span>
      <div>
        <h2>{target.label}</h2>
        <p className="coordinates tabular">{formatCoordinates(target, 6)}</p>
      </div>
      <button
        type="button"
        className={isFavorite ? "icon-button favorite-toggle is-active" : "icon-button favorite-toggle"}
        aria-label={isFavorite ? "Location is in favorites" : "Add location to favorites"}
        title={isFavorite ? "Location is in favorites" : "Add location to favorites"}
        disabled={isFavorite}
        onClick={onAddFavorite}
      >
        <Heart size={18} fill={isFavorite ? "currentColor" : "none"} aria-hidden="true" />
      </button>
    </div>
  );
}

export function ActiveSession({ simulation }: { simulation: ActiveSimulation }) {
  return (
    <section className="active-session" aria-label="Active simulation details">
      <div className="active-session-state">
        <span className="active-session-dot" aria-hidden="true" />
        <strong>{simulation.paused ? "Paused" : "Active"}</strong>
        <span>{simulationModeLabel(simulation.mode)}</span>
      </div>
      <div className="active-session-metrics tabular">
        <span>
          <b>{simulation.updateCount}</b> updates
        </span>
        {simulation.mode === "fixed" ? null : (
          <span>
            <b>{simulation.distanceMeters.toFixed(2)} m</b> from center
          </span>
        )}
      </div>
      <p className="active-session-position tabular">{formatCoordinates(simulation, 7)}</p>
    </section>
  );
}

export interface CoordinateEditorProps {
  target: Location;
  latitude: string;
  longitude: string;
  error: string | null;
  onLatitude(text: string): void;
  onLongitude(text: string): void;
  onPaste(): void;
  onApply(): void;
  onReset(): void;
}

export function CoordinateEditor(props: CoordinateEditorProps) {
  const invalid = props.error !== null;
  const described = invalid ? "coordinate-error" : undefined;
  return (
    <details className="coordinate-editor">
      <summary>
        <span>Coordinates</span>
        <span className="tabular">{formatCoordinates(props.target, 5)}</span>
      </summary>
      <div className="field-grid">
        <label>
          <span>Latitude</span>
          <input
            id="latitude"
            inputMode="decimal"
            autoComplete="off"
            value={props.latitude}
            aria-invalid={invalid}
            aria-describedby={described}
            onChange={(event) => props.onLatitude(event.target.value)}
          />
        </label>
        <label>
          <span>Longitude</span>
          <input
            id="longitude"
            inputMode="decimal"
            autoComplete="off"
            value={props.longitude}
            aria-invalid={invalid}
            aria-describedby={described}
            onChange={(event) => props.onLongitude(event.target.value)}
          />
        </label>
      </div>
      <div className="coordinate-actions">
        <button type="button" className="text-button" onClick={props.onPaste}>
          <Clipboard size={14} aria-hidden="true" /> Paste
        </button>
        <button type="button" className="text-button" onClick={props.onApply}>
          <Navigation size={14} aria-hidden="true" /> Apply
        </button>
        <button type="button" className="text-button" onClick={props.onReset}>
          <RotateCcw size={14} aria-hidden="true" /> Reset
        </button>
      </div>
      {props.error ? (
        <p id="coordinate-error" className="field-error" role="alert">
          {props.error}
        </p>
      ) : null}
    </details>
  );
}

function Slider({
  label,
  value,
  min,
  max,
  step,
  onChange,
}: {
  label: ReactNode;
  value: number;
  min: number;
  max: number;
  step: number;
  onChange(value: number): void;
}) {
  return (
    <label className="motion-control">
      <span>{label}</span>
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(event) => onChange(Number(event.target.value))}
      />
    </label>
  );
}

export function MotionControls({
  config,
  onChange,
}: {
  config: SimulationConfig;
  onChange(change: Partial<SimulationConfig>): void;
}) {
  const shown = config.mode === "precisionTest" || config.mode === "microRoute";
  return (
    <AnimatePresence initial={false}>
      {shown ? (
        <m.div
          key="motion-controls"
          className="motion-controls"
          initial={{ height: 0, opacity: 0 }}
          animate={{ height: "auto", opacity: 1 }}
          exit={{ height: 0, opacity: 0 }}
          transition={MOTION_PRESETS.standard}
        >
          <Slider
            label={
              <>
                Radius <b className="tabular">{config.radiusMeters.toFixed(0)} m</b>
              </>
            }
            value={config.radiusMeters}
            min={1}
            max={5}
            step={1}
            onChange={(radiusMeters) => onChange({ radiusMeters })}
          />
          <Slider
            label={
              <>
                Interval <b className="tabular">{config.intervalSeconds} s</b>
              </>
            }
            value={config.intervalSeconds}
            min={10}
            max={60}
            step={10}
            onChange={(intervalSeconds) => onChange({ intervalSeconds })}
          />
          {config.mode === "microRoute" ? (
            <Slider
              label={
                <>
                  Speed <b className="tabular">{config.speedMetersPerSecond.toFixed(2)} m/s</b>
                </>
              }
              value={config.speedMetersPerSecond}
              min={0.02}
              max={0.2}
              step={0.01}
              onChange={(speedMetersPerSecond) => onChange({ speedMetersPerSecond })}
            />
          ) : (
            <label className="motion-control">
              <span>Optional seed</span>
              <input
                type="text"
                maxLength={64}
                placeholder="Repeatable test"
                value={config.seed ?? ""}
                onChange={(event) => onChange({ seed: event.target.value === "" ? null : event.target.value })}
              />
            </label>
          )}
        </m.div>
      ) : null}
    </AnimatePresence>
  );
}

export function ReadinessLine({ deviceState, onOpenDevices }: { deviceState: DeviceStateView; onOpenDevices(): void }) {
  const { readiness, operation } = deviceState;
  if (readiness.canStartSimulation) {
    return (
      <div className="ready-line" role="status">
        <CircleCheck size={16} aria-hidden="true" />
        <strong>iPhone ready</strong>
        <span>{deviceState.identity.device?.model ?? ""}</span>
      </div>
    );
  }
  const isError = readiness.level === "error";
  return (
    <div className={isError ? "map-readiness is-error" : "map-readiness"} role={isError ? "alert" : "status"}>
      {operation.busy ? (
        <LoaderCircle size={16} className="spin" aria-hidden="true" />
      ) : (
        <Info size={16} aria-hidden="true" />
      )}
      <div>
        <strong>{readiness.title}</strong>
        <span>{readiness.detail}</span>
      </div>
      {operation.busy ? null : (
        <button type="button" className="text-button" onClick={onOpenDevices}>
          Open Devices
        </button>
      )}
    </div>
  );
}

export function RecentLocations({
  recents,
  onChoose,
}: {
  recents: readonly RecentLocation[];
  onChoose(location: RecentLocation): void;
}) {
  return (
    <section className="location-library" aria-labelledby="recent-title">
      <div className="section-title-row">
        <h3 id="recent-title">Recent</h3>
      </div>
      <div className="compact-location-list">
        {recents.slice(0, 2).map((recent) => (
          <button key={recent.id} type="button" onClick={() => onChoose(recent)}>
            <strong>{recent.label}</strong>
            <span className="tabular">{formatCoordinates(recent, 3)}</span>
          </button>
        ))}
      </div>
    </section>
  );
}

export interface SessionActionsProps {
  simulation: ActiveSimulation | null;
  busy: boolean;
  blocked: boolean;
  canStart: boolean;
  modeLabel: string;
  onPause(): void;
  onResume(): void;
  onCancel(): void;
  onStart(): void;
}

const COMPATIBILITY_NOTE = "Verify the location in Apple Maps. Quorvane cannot verify Find My.";

export function SessionActions(props: SessionActionsProps) {
  const { simulation } = props;
  if (simulation) {
    return (
      <div className="session-actions">
        {simulation.mode === "fixed" ? null : simulation.paused ? (
          <button type="button" className="button button-secondary" disabled={props.blocked} onClick={props.onResume}>
            <Play size={16} aria-hidden="true" /> Resume
          </button>
        ) : (
          <button type="button" className="button button-secondary" disabled={props.blocked} onClick={props.onPause}>
            <Pause size={16} aria-hidden="true" /> Pause
          </button>
        )}
        <p className="compatibility-note">
          <Info size={13} aria-hidden="true" /> {COMPATIBILITY_NOTE}
        </p>
      </div>
    );
  }
  if (props.busy) {
    return (
      <div className="session-actions">
        <button
          type="button"
          className="button button-secondary button-large"
          onClick={(event) => {
            // This button takes Start's place the moment a start begins: the second click of a
            // double click on Start lands here and must not cancel the start it just made.
            if (event.detail > 1) return;
            props.onCancel();
          }}
        >
          Cancel current operation
        </button>
      </div>
    );
  }
  return (
    <div className="session-actions">
      <button
        type="button"
        className="button button-primary button-large"
        disabled={!props.canStart}
        onClick={props.onStart}
      >
        <Navigation size={16} fill="currentColor" aria-hidden="true" /> Start {props.modeLabel.toLowerCase()}
      </button>
    </div>
  );
}
