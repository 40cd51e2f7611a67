// The Map page: choose where the iPhone appears to be, pick how it moves, plan a street route, and
// start, pause, resume or stop the simulation.
import { RotateCcw } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { parseCoordinateInputs, parseCoordinatePair, validateCoordinates } from "../device/coordinates";
import type { Location, SimulationConfig, SimulationMode } from "../device/types";
import { MapView, type MapLocation, type MapPoint } from "../map/map-view";
import { RouteBuilder } from "../routing/route-builder";
import { hasLocation } from "../routing/route-draft";
import { geocoder, type AddressResult } from "../search/geocoder";
import type { RecentLocation } from "../storage/records";
import { useApp } from "../store/app-provider";
import { configForMode } from "../store/mode-config";
import {
  ActiveSession,
  CoordinateEditor,
  InspectorHero,
  MotionControls,
  ReadinessLine,
  RecentLocations,
  SessionActions,
} from "./map-page-inspector";
import { useRouteDraft } from "./map-page-route";
import { SIMULATION_MODES, simulationModeLabel } from "./map-page-modes";
import { AddressSearch } from "./map-page-search";
import { useStableCallbacks } from "./use-stable-callbacks";

export const COORDINATE_TEXTS = {
  clipboardNoPair: "Clipboard text must contain latitude and longitude, for example 41.3874, 2.1686.",
  clipboardUnavailable: "Clipboard access was unavailable. Paste into the latitude and longitude fields instead.",
} as const;

const NO_POINTS: readonly MapPoint[] = [];

// While a simulation runs, a status arrives every second, mostly with nothing new but the position.
// The parts of the page that do not show the position keep their props then (stable handlers, store
// values kept by identity) and are not rendered again.
const SearchPart = memo(AddressSearch);
const HeroPart = memo(InspectorHero);
const RouteBuilderPart = memo(RouteBuilder);
const CoordinateEditorPart = memo(CoordinateEditor);
const MotionControlsPart = memo(MotionControls);
const RecentsPart = memo(RecentLocations);

/** What a pending reverse lookup will name: the target, or one route stop. */
type LookupSubject = "target" | { stopId: string };

/** At most one reverse lookup can still change the page; a later choice for its subject abandons it. */
function useReverseLookup() {
  const pending = useRef<{ controller: AbortController; subject: LookupSubject } | null>(null);
  useEffect(() => () => pending.current?.controller.abort(), []);

  const abandon = (subject?: LookupSubject) => {
    const current = pending.current;
    if (!current) return;
    const same =
      subject === undefined ||
      (subject === "target"
        ? current.subject === "target"
        : current.subject !== "target" && current.subject.stopId === subject.stopId);
    if (!same) return;
    current.controller.abort();
    pending.current = null;
  };

  const start = (subject: LookupSubject, location: MapLocation, apply: (name: string) => void) => {
    abandon();
    const lookup = { controller: new AbortController(), subject };
    pending.current = lookup;
    geocoder.reverse(location, lookup.controller.signal).then(
      (name) => {
        if (pending.current !== lookup) return;
        pending.current = null;
        if (name) apply(name);
      },
      () => {
        if (pending.current === lookup) pending.current = null;
      },
    );
  };

  return { start, abandon };
}

export function MapPage() {
  const {
    deviceState,
    target,
    simulationConfig: config,
    mapProviderPreference,
    favorites,
    recents,
    loading,
    setTarget,
    setSimulationConfig,
    resetTestCenter,
    addFavorite,
    selectSavedLocation,
    startSimulation,
    pauseSimulation,
    resumeSimulation,
    stopSimulation,
    cancelOperation,
    setView,
  } = useApp();
  const simulation = deviceState.simulation.value;
  const busy = deviceState.operation.busy;
  const blocked = loading || busy;

  const [results, setResults] = useState<AddressResult[]>([]);
  const [coordinateError, setCoordinateError] = useState<string | null>(null);
  const [fields, setFields] = useState<{ target: Location; latitude: string; longitude: string } | null>(null);
  const [focusRequest, setFocusRequest] = useState(0);
  const raiseFocus = () => setFocusRequest((count) => count + 1);

  // The target a lookup was started for must still be the target when its name arrives.
  const currentTarget = useRef(target);
  useLayoutEffect(() => {
    currentTarget.current = target;
  }, [target]);

  const lookup = useReverseLookup();
  const route = useRouteDraft({ config, target, setSimulationConfig, setTarget, raiseFocus });
  const isKovRoute = config.mode === "kovRoute";

  const selectLocation = (location: MapLocation, withLookup = false, focus = false) => {
    setCoordinateError(null);
    setResults([]);
    const chosen: Location = { latitude: location.latitude, longitude: location.longitude, label: location.label };
    // In the route mode a choice fills only the stop that waits for one; any other choice is the target.
    const stopId = isKovRoute ? route.activeStopId : null;
    if (stopId) {
      route.placeStop(stopId, chosen);
      if (focus) raiseFocus();
      if (withLookup) lookup.start({ stopId }, chosen, (name) => route.relabelStop(stopId, chosen, name));
      else lookup.abandon({ stopId });
      return;
    }
    setTarget(chosen);
    if (focus) raiseFocus();
    if (withLookup) {
      lookup.start("target", chosen, (name) => {
        if (currentTarget.current === chosen) setTarget({ ...chosen, label: name });
      });
    } else {
      lookup.abandon("target");
    }
  };

  const chooseMode = (mode: SimulationMode) => {
    if (mode === "kovRoute") {
      const last = route.stops[route.stops.length - 1];
      if (last && !hasLocation(last)) route.setActiveStopId(last.id);
    } else {
      route.setActiveStopId(null);
    }
    setSimulationConfig((current) => configForMode(current, mode, route.pace));
  };

  // The fields show what was typed only while the target is the one it was typed for.
  const typed = fields && fields.target === target ? fields : null;
  const latitudeText = typed ? typed.latitude : String(target.latitude);
  const longitudeText = typed ? typed.longitude : String(target.longitude);

  const apply = () => {
    const location = parseCoordinateInputs(latitudeText, longitudeText);
    const problem = validateCoordinates(location);
    if (problem) {
      setCoordinateError(problem);
      return;
    }
    selectLocation({ ...location, label: "Manual coordinates" }, true, true);
  };

  const paste = async () => {
    let text: string;
    try {
      if (!navigator.clipboard?.readText) throw new Error("no clipboard");
      text = await navigator.clipboard.readText();
    } catch {
      setCoordinateError(COORDINATE_TEXTS.clipboardUnavailable);
      return;
    }
    const pair = parseCoordinatePair(text);
    if (!pair) {
      setCoordinateError(COORDINATE_TEXTS.clipboardNoPair);
      return;
    }
    selectLocation({ ...pair, label: "Pasted coordinates" }, true, true);
  };

  const reset = () => {
    lookup.abandon("target");
    resetTestCenter();
    raiseFocus();
  };

  const mode = SIMULATION_MODES.find((entry) => entry.id === config.mode) ?? SIMULATION_MODES[0];
  const isFavorite = favorites.some(
    (favorite) => favorite.latitude === target.latitude && favorite.longitude === target.longitude,
  );
  const canStart =
    deviceState.readiness.canStartSimulation &&
    validateCoordinates(target) === null &&
    (!isKovRoute || config.kovRoute !== null) &&
    !blocked;

  const routePreview = isKovRoute ? (config.kovRoute?.path ?? NO_POINTS) : NO_POINTS;
  const routeStops = useMemo(
    () =>
      isKovRoute
        ? route.stops.filter(hasLocation).map((stop) => ({ latitude: stop.latitude, longitude: stop.longitude }))
        : NO_POINTS,
    [isKovRoute, route.stops],
  );

  const handlers = useStableCallbacks({
    chooseResult: (result: AddressResult) =>
      selectLocation({ latitude: result.latitude, longitude: result.longitude, label: result.label }, false, true),
    pickOnMap: (location: MapLocation) => selectLocation(location, true, false),
    addFavorite,
    typeLatitude: (text: string) => setFields({ target, latitude: text, longitude: longitudeText }),
    typeLongitude: (text: string) => setFields({ target, latitude: latitudeText, longitude: text }),
    paste: () => void paste(),
    apply,
    reset,
    changeConfig: (change: Partial<SimulationConfig>) => setSimulationConfig((current) => ({ ...current, ...change })),
    chooseRecent: (recent: RecentLocation) => {
      lookup.abandon("target");
      selectSavedLocation(recent);
    },
  });
  const routeCallbacks = useStableCallbacks(route.callbacks);

  return (
    <div className="map-page">
      <div className="map-column">
        <header className="map-heading">
          <div>
            <h1>Choose location</h1>
            <p>Drag the map, search, or enter coordinates.</p>
          </div>
          <SearchPart results={results} onResults={setResults} onChoose={handlers.chooseResult} />
        </header>
        <MapView
          key={mapProviderPreference}
          target={target}
          active={simulation !== null}
          simulation={simulation}
          radiusMeters={config.radiusMeters}
          showRadius={config.mode === "precisionTest" || config.mode === "microRoute"}
          routePreview={routePreview}
          routeStops={routeStops}
          showTargetMarker={!isKovRoute}
          providerPreference={mapProviderPreference}
          focusRequest={focusRequest}
          onSelect={handlers.pickOnMap}
        />
      </div>

      <aside className="location-inspector" aria-label="Selected location">
        <HeroPart
          target={target}
          running={simulation !== null}
          isFavorite={isFavorite}
          onAddFavorite={handlers.addFavorite}
        />

        {simulation ? (
          <ActiveSession simulation={simulation} />
        ) : (
          <section className="coordinate-card">
            <div className="mode-selector" role="group" aria-label="Simulation mode">
              {SIMULATION_MODES.map((entry) => {
                const Icon = entry.icon;
                const chosen = entry.id === config.mode;
                return (
                  <button
                    key={entry.id}
                    type="button"
                    className={chosen ? "is-active" : undefined}
                    aria-pressed={chosen}
                    onClick={() => chooseMode(entry.id)}
                  >
                    <Icon size={18} aria-hidden="true" />
                    <span>{entry.label}</span>
                  </button>
                );
              })}
            </div>
            <p className="mode-description">{mode.detail}</p>
            {isKovRoute ? (
              <RouteBuilderPart
                stops={route.stops}
                activeStopId={route.activeStopId}
                profile={route.settings.profile}
                speedSource={route.settings.speedSource}
                fixedSpeedMetersPerSecond={route.settings.fixedSpeedMetersPerSecond}
                minSpeedMetersPerSecond={route.settings.minSpeedMetersPerSecond}
                maxSpeedMetersPerSecond={route.settings.maxSpeedMetersPerSecond}
                variableSpeed={route.settings.variableSpeed}
                trafficStops={route.settings.trafficStops}
                plan={config.kovRoute}
                calculating={route.calculating}
                error={route.error}
                {...routeCallbacks}
              />
            ) : (
              <CoordinateEditorPart
                target={target}
                latitude={latitudeText}
                longitude={longitudeText}
                error={coordinateError}
                onLatitude={handlers.typeLatitude}
                onLongitude={handlers.typeLongitude}
                onPaste={handlers.paste}
                onApply={handlers.apply}
                onReset={handlers.reset}
              />
            )}
            <MotionControlsPart config={config} onChange={handlers.changeConfig} />
          </section>
        )}

        {simulation ? null : (
          <ReadinessLine deviceState={deviceState} onOpenDevices={() => setView("devices")} />
        )}

        <SessionActions
          simulation={simulation}
          busy={busy}
          blocked={blocked}
          canStart={canStart}
          modeLabel={simulationModeLabel(config.mode)}
          onPause={() => void pauseSimulation()}
          onResume={() => void resumeSimulation()}
          onCancel={() => void cancelOperation()}
          onStart={() => void startSimulation()}
        />

        {deviceState.restore.required && !simulation ? (
          <button
            type="button"
            className="button button-danger button-large restore-button"
            disabled={blocked}
            onClick={() => void stopSimulation()}
          >
            <RotateCcw size={16} aria-hidden="true" /> Stop and restore real location
          </button>
        ) : null}

        {recents.length > 0 && !isKovRoute ? (
          <RecentsPart recents={recents} onChoose={handlers.chooseRecent} />
        ) : null}
      </aside>
    </div>
  );
}
