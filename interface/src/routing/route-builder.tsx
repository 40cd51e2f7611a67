// The route builder panel: the stops of a street route, how it is travelled, and its calculation.
// It keeps no state; the Map page holds the draft and implements the callbacks.
import {
  ArrowDown,
  ArrowUp,
  Bike,
  Car,
  Clock3,
  Footprints,
  LoaderCircle,
  MapPinPlus,
  Pause,
  Plus,
  Route,
  Sparkles,
  Trash2,
  type LucideIcon,
} from "lucide-react";
import { useId, type ChangeEvent, type CSSProperties } from "react";
import type { KovRoutePlan, RouteSpeedSource, TravelProfile } from "../device/types";
import { hasLocation } from "./route-draft";
import { formatKph, formatRouteDistance, formatTravelDuration, rangePosition, roadLimitCoverage, toKph } from "./route-format";
import { MAX_ROUTE_STOPS, MIN_ROUTE_STOPS } from "./street-router";
import {
  TRAVEL_PROFILES,
  TRAVEL_PROFILE_OPTIONS,
  profileLimits,
  type RouteSpeedSettings,
  type RouteStopDraft,
} from "./travel-profiles";

const PROFILE_ICONS: Record<TravelProfile, LucideIcon> = { walking: Footprints, cycling: Bike, driving: Car };
const MAX_DWELL_MINUTES = 1440;

export interface RouteBuilderProps extends RouteSpeedSettings {
  stops: readonly RouteStopDraft[];
  activeStopId: string | null;
  profile: TravelProfile;
  plan: KovRoutePlan | null;
  calculating: boolean;
  error: string | null;
  onCapture(id: string): void;
  onAddStop(): void;
  onRemoveStop(id: string): void;
  onMoveStop(id: string, direction: -1 | 1): void;
  onDwellChange(id: string, seconds: number): void;
  onProfileChange(profile: TravelProfile): void;
  onSpeedSourceChange(source: RouteSpeedSource): void;
  onFixedSpeedChange(metersPerSecond: number): void;
  onSpeedRangeChange(minMetersPerSecond: number, maxMetersPerSecond: number): void;
  onVariableSpeedChange(on: boolean): void;
  onTrafficStopsChange(on: boolean): void;
  onCalculate(): void;
}

/** The typed minutes as seconds: empty or not a number is 0, bounded to a day. */
export function dwellSecondsFromInput(text: string): number {
  const minutes = text.trim() === "" ? 0 : Number(text);
  if (!Number.isFinite(minutes)) return 0;
  return Math.min(MAX_DWELL_MINUTES, Math.max(0, minutes)) * 60;
}

function stopName(index: number, count: number): { title: string; target: string } {
  if (index === 0) return { title: "Start", target: "start" };
  if (index === count - 1) return { title: "Destination", target: "destination" };
  return { title: `Stop ${index + 1}`, target: `stop ${index + 1}` };
}

function StopEntry({
  stop,
  index,
  count,
  capturing,
  props,
}: {
  stop: RouteStopDraft;
  index: number;
  count: number;
  capturing: boolean;
  props: RouteBuilderProps;
}) {
  const n = index + 1;
  const name = stopName(index, count);
  const detail = capturing
    ? "Click the map or choose a search result"
    : hasLocation(stop)
      ? stop.label
      : "Choose on map";
  return (
    <li className={capturing ? "route-stop is-capturing" : "route-stop"}>
      <span className="route-stop-index" aria-hidden="true">
        {n}
      </span>
      <button
        type="button"
        className="route-stop-main"
        aria-label={`Choose ${name.target} on map`}
        onClick={() => props.onCapture(stop.id)}
      >
        <strong>{name.title}</strong>
        <span>{detail}</span>
      </button>
      <div className="route-stop-tools">
        <button type="button" aria-label={`Set stop ${n} on map`} title="Set on map" onClick={() => props.onCapture(stop.id)}>
          <MapPinPlus size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          aria-label={`Move stop ${n} earlier`}
          title="Move earlier"
          disabled={index === 0}
          onClick={() => props.onMoveStop(stop.id, -1)}
        >
          <ArrowUp size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          aria-label={`Move stop ${n} later`}
          title="Move later"
          disabled={index === count - 1}
          onClick={() => props.onMoveStop(stop.id, 1)}
        >
          <ArrowDown size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          aria-label={`Remove stop ${n}`}
          title="Remove"
          disabled={count <= MIN_ROUTE_STOPS}
          onClick={() => props.onRemoveStop(stop.id)}
        >
          <Trash2 size={15} aria-hidden="true" />
        </button>
      </div>
      <label className="route-dwell">
        <Clock3 size={13} aria-hidden="true" />
        <span>Stay</span>
        <input
          type="number"
          min={0}
          max={MAX_DWELL_MINUTES}
          step={1}
          aria-label={`Time at stop ${n} in minutes`}
          value={Math.round(stop.dwellSeconds / 60)}
          onChange={(event) => props.onDwellChange(stop.id, dwellSecondsFromInput(event.target.value))}
        />
        <span>min</span>
      </label>
    </li>
  );
}

function Behavior({
  icon: Icon,
  title,
  note,
  checked,
  onChange,
}: {
  icon: LucideIcon;
  title: string;
  note: string;
  checked: boolean;
  onChange(on: boolean): void;
}) {
  const noteId = useId();
  return (
    <label className="route-behavior">
      <Icon size={16} aria-hidden="true" />
      <span>
        <strong>{title}</strong>
        <small id={noteId}>{note}</small>
      </span>
      <input
        type="checkbox"
        role="switch"
        aria-label={title}
        aria-describedby={noteId}
        checked={checked}
        onChange={(event) => onChange(event.target.checked)}
      />
      <i aria-hidden="true" />
    </label>
  );
}

function Pace(props: RouteBuilderProps) {
  const limits = profileLimits(props.profile);
  const { min: sliderMin, max: sliderMax } = limits.sliderRange;
  const step = limits.sliderStep;
  const minKph = toKph(props.minSpeedMetersPerSecond);
  const maxKph = toKph(props.maxSpeedMetersPerSecond);
  const fixedKph = toKph(props.fixedSpeedMetersPerSecond);
  const variable = props.variableSpeed;
  const onMin = (event: ChangeEvent<HTMLInputElement>) =>
    props.onSpeedRangeChange(Math.min(Number(event.target.value), maxKph - step) / 3.6, props.maxSpeedMetersPerSecond);
  const onMax = (event: ChangeEvent<HTMLInputElement>) =>
    props.onSpeedRangeChange(props.minSpeedMetersPerSecond, Math.max(Number(event.target.value), minKph + step) / 3.6);
  const trackStyle = {
    "--range-start": rangePosition(minKph, sliderMin, sliderMax),
    "--range-end": rangePosition(maxKph, sliderMin, sliderMax),
  } as CSSProperties;
  return (
    <section className="route-pace" role="group" aria-label={variable ? "Speed range" : "Fixed speed"}>
      <div className="route-pace-heading">
        <strong>{variable ? "Variable pace" : "Fixed pace"}</strong>
        <span className="tabular">
          {variable ? `${formatKph(minKph)}\u2013${formatKph(maxKph)}` : formatKph(fixedKph)} km/h
        </span>
      </div>
      {variable ? (
        <>
          <div className="route-range-track" role="group" aria-label="Selected speed range" style={trackStyle}>
            <span className="route-range-rail" aria-hidden="true">
              <i />
            </span>
            <input
              type="range"
              aria-label="Minimum speed"
              aria-valuetext={`${formatKph(minKph)} km/h minimum`}
              min={sliderMin}
              max={sliderMax}
              step={step}
              value={minKph}
              onChange={onMin}
            />
            <input
              type="range"
              aria-label="Maximum speed"
              aria-valuetext={`${formatKph(maxKph)} km/h maximum`}
              min={sliderMin}
              max={sliderMax}
              step={step}
              value={maxKph}
              onChange={onMax}
            />
          </div>
          <div className="route-range-values tabular">
            <span>Minimum {formatKph(minKph)}</span>
            <span>Maximum {formatKph(maxKph)}</span>
          </div>
        </>
      ) : (
        <input
          type="range"
          className="route-fixed-range"
          aria-label="Fixed speed"
          aria-valuetext={`${formatKph(fixedKph)} km/h`}
          min={sliderMin}
          max={sliderMax}
          step={step}
          value={fixedKph}
          onChange={(event) => props.onFixedSpeedChange(Number(event.target.value) / 3.6)}
        />
      )}
    </section>
  );
}

export function RouteBuilder(props: RouteBuilderProps) {
  const { stops, activeStopId, profile, speedSource, plan, calculating, error } = props;
  const driving = profile === "driving";
  const roadLimits = driving && speedSource === "roadLimits";
  const coverage = roadLimits ? roadLimitCoverage(plan) : null;
  const incomplete = stops.some((stop) => !hasLocation(stop));
  const pauseLabel = profileLimits(profile).pauseLabel;
  return (
    <div className="kov-route-builder">
      <div className="kov-route-heading">
        <strong>Route builder</strong>
        <span>{stops.length} stops &middot; follows streets</span>
      </div>

      <ol className="route-timeline" aria-label="Route stops">
        {stops.map((stop, index) => (
          <StopEntry
            key={stop.id}
            stop={stop}
            index={index}
            count={stops.length}
            capturing={stop.id === activeStopId}
            props={props}
          />
        ))}
      </ol>

      <button
        type="button"
        className="add-route-stop"
        disabled={stops.length >= MAX_ROUTE_STOPS}
        onClick={props.onAddStop}
      >
        <Plus size={15} aria-hidden="true" /> Add stop
      </button>

      <div className="travel-profile" role="group" aria-label="Travel type">
        {TRAVEL_PROFILE_OPTIONS.map((option) => {
          const Icon = PROFILE_ICONS[option];
          const chosen = option === profile;
          return (
            <button
              key={option}
              type="button"
              className={chosen ? "is-active" : undefined}
              aria-pressed={chosen}
              onClick={() => props.onProfileChange(option)}
            >
              <Icon size={15} aria-hidden="true" />
              <span>{TRAVEL_PROFILES[option].label}</span>
            </button>
          );
        })}
      </div>

      {driving ? (
        <section className="route-speed-source" aria-label="Speed source">
          <div className="route-speed-source-heading">
            <strong>Speed source</strong>
            <span className="route-speed-source-tag">Car only</span>
          </div>
          <div className="route-speed-source-options" role="group" aria-label="Speed source">
            {(
              [
                ["custom", "Custom speed"],
                ["roadLimits", "Road limits"],
              ] as const
            ).map(([source, label]) => (
              <button
                key={source}
                type="button"
                className={speedSource === source ? "is-active" : undefined}
                aria-pressed={speedSource === source}
                onClick={() => props.onSpeedSourceChange(source)}
              >
                {label}
              </button>
            ))}
          </div>
          {roadLimits ? <p>Uses posted limits where mapped. Estimates unknown sections from the road type.</p> : null}
          {coverage ? <p className="route-speed-coverage">{coverage}</p> : null}
        </section>
      ) : null}

      {roadLimits ? null : <Pace {...props} />}

      <div className="route-behaviors">
        {roadLimits ? null : (
          <Behavior
            icon={Sparkles}
            title="Variable speed"
            note="Eases between nearby speeds over several seconds."
            checked={props.variableSpeed}
            onChange={props.onVariableSpeedChange}
          />
        )}
        <Behavior
          icon={Pause}
          title="Brief stops"
          note={`Occasionally pauses for ${pauseLabel}.`}
          checked={props.trafficStops}
          onChange={props.onTrafficStopsChange}
        />
      </div>

      {plan ? (
        <div className="route-summary" role="status">
          <Route size={16} aria-hidden="true" />
          <div>
            <strong>{formatRouteDistance(plan.totalDistanceMeters)}</strong>
            <span>
              {formatTravelDuration(
                plan.estimatedTravelSeconds ?? 0,
                stops.map((stop) => stop.dwellSeconds),
              )}{" "}
              including stops
            </span>
          </div>
          <b>Ready</b>
        </div>
      ) : null}

      {error ? (
        <p className="field-error route-error" role="alert">
          {error}
        </p>
      ) : null}

      <button
        type="button"
        className="button button-secondary button-large calculate-route"
        disabled={incomplete || calculating}
        onClick={props.onCalculate}
      >
        {calculating ? (
          <>
            <LoaderCircle size={16} className="spin" aria-hidden="true" />
            Calculating street route&hellip;
          </>
        ) : plan ? (
          "Recalculate route"
        ) : (
          <>
            <Route size={16} aria-hidden="true" />
            Calculate street route
          </>
        )}
      </button>

      <p className="route-provider-note">
        Online street routing by Valhalla &middot; &copy; OpenStreetMap contributors. Your saved route stays local.
      </p>
    </div>
  );
}
