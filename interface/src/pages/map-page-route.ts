// The Map page's route draft: stops, travel settings and the street-route calculation. The draft lives as
// long as the page; a calculated plan goes into the store's configuration and into local storage.
import { useState } from "react";
import type { KovRoutePlan, Location, RouteSpeedSource, SimulationConfig, TravelProfile } from "../device/types";
import {
  hasLocation,
  initialRouteSettings,
  initialRouteStops,
  insertStop,
  moveStop,
  removeStop,
  updateStop,
  type RouteSettings,
} from "../routing/route-draft";
import { calculateStreetRoute, type LocatedStop } from "../routing/street-router";
import { defaultRouteSpeeds, routePace, type RouteStopDraft } from "../routing/travel-profiles";
import { localStore } from "../storage/local-store";
import { newLocalId } from "../store/local-id";

export const ROUTE_TEXTS = {
  missingStop: "Choose every stop on the map before calculating.",
  sameStops: "Choose a different destination before calculating.",
  failed: "The street route could not be calculated.",
} as const;

type ConfigSetter = (config: SimulationConfig | ((current: SimulationConfig) => SimulationConfig)) => void;

export interface RouteDraftDeps {
  config: SimulationConfig;
  target: Location;
  setSimulationConfig: ConfigSetter;
  setTarget(location: Location): void;
  /** Asks the map to fly to the target. */
  raiseFocus(): void;
}

function failureMessage(reason: unknown): string {
  const message = typeof reason === "object" && reason !== null ? (reason as { message?: unknown }).message : reason;
  return typeof message === "string" && message !== "" ? message : ROUTE_TEXTS.failed;
}

/** Stores the plan, or fails with the storage's own failure. */
function savePlan(plan: KovRoutePlan): void {
  let failure: unknown = null;
  const stopListening = localStore.onWriteFailure((_key, error) => {
    failure = error;
  });
  try {
    if (!localStore.setKovRoutePlan(plan)) throw failure;
  } finally {
    stopListening();
  }
}

export function useRouteDraft(deps: RouteDraftDeps) {
  const { config, setSimulationConfig } = deps;
  const [stops, setStops] = useState<RouteStopDraft[]>(() =>
    initialRouteStops(config.kovRoute, deps.target, newLocalId),
  );
  const [settings, setSettings] = useState<RouteSettings>(() => initialRouteSettings(config.kovRoute));
  const [activeStopId, setActiveStopId] = useState<string | null>(null);
  const [calculating, setCalculating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const dropPlan = () => setSimulationConfig((current) => (current.kovRoute ? { ...current, kovRoute: null } : current));

  /** A change of the stops: the plan no longer matches them. */
  const edit = (change: (current: RouteStopDraft[]) => RouteStopDraft[]) => {
    setStops(change);
    setError(null);
    dropPlan();
  };

  /** A change of how the route is travelled, with the pace the configuration then plays at. */
  const retune = (change: Partial<RouteSettings>, speed?: number) => {
    setSettings((current) => ({ ...current, ...change }));
    setSimulationConfig((current) => ({
      ...current,
      ...(speed === undefined ? {} : { speedMetersPerSecond: speed }),
      kovRoute: null,
    }));
  };

  const calculate = async () => {
    if (stops.some((stop) => !hasLocation(stop))) {
      setError(ROUTE_TEXTS.missingStop);
      return;
    }
    const [first] = stops;
    if (stops.every((stop) => stop.latitude === first.latitude && stop.longitude === first.longitude)) {
      setError(ROUTE_TEXTS.sameStops);
      return;
    }
    const configAtStart = config;
    const { profile, ...speeds } = settings;
    setCalculating(true);
    setError(null);
    try {
      const plan: KovRoutePlan = await calculateStreetRoute(
        stops.map((stop) => ({ ...stop }) as LocatedStop),
        profile,
        { ...speeds },
      );
      // Saved before the configuration changes: a plan that cannot be kept is a failed calculation.
      savePlan(plan);
      setSimulationConfig({
        ...configAtStart,
        mode: "kovRoute",
        intervalSeconds: 1,
        speedMetersPerSecond: routePace(plan),
        kovRoute: plan,
      });
      const start = plan.stops[0];
      deps.setTarget({ latitude: start.latitude, longitude: start.longitude, label: start.label ?? "" });
      deps.raiseFocus();
    } catch (reason) {
      setError(failureMessage(reason));
    } finally {
      setCalculating(false);
    }
  };

  return {
    stops,
    settings,
    activeStopId,
    calculating,
    error,
    pace: routePace(settings),
    setActiveStopId,

    /** Fills the waiting stop with a chosen location; it keeps its id. */
    placeStop(id: string, location: Location) {
      edit((current) =>
        updateStop(current, id, { latitude: location.latitude, longitude: location.longitude, label: location.label }),
      );
      setActiveStopId(null);
    },

    /** Names a stop after a reverse lookup, unless the stop has been moved or renamed meanwhile. */
    relabelStop(id: string, location: Location, name: string) {
      setStops((current) => {
        const stop = current.find((entry) => entry.id === id);
        if (
          !stop ||
          stop.latitude !== location.latitude ||
          stop.longitude !== location.longitude ||
          stop.label !== location.label
        ) {
          return current;
        }
        return updateStop(current, id, { label: name });
      });
    },

    callbacks: {
      onCapture: (id: string) => setActiveStopId(id),
      onAddStop: () => {
        const id = newLocalId();
        edit((current) => insertStop(current, id));
        setActiveStopId(id);
      },
      onRemoveStop: (id: string) => edit((current) => removeStop(current, id)),
      onMoveStop: (id: string, direction: -1 | 1) => edit((current) => moveStop(current, id, direction)),
      onDwellChange: (id: string, seconds: number) => edit((current) => updateStop(current, id, { dwellSeconds: seconds })),
      onProfileChange: (profile: TravelProfile) => {
        const defaults = defaultRouteSpeeds(profile);
        retune({ profile, ...defaults }, (defaults.minSpeedMetersPerSecond + defaults.maxSpeedMetersPerSecond) / 2);
      },
      onSpeedSourceChange: (speedSource: RouteSpeedSource) => retune({ speedSource }),
      onFixedSpeedChange: (speed: number) => retune({ fixedSpeedMetersPerSecond: speed }, speed),
      onSpeedRangeChange: (min: number, max: number) =>
        retune({ minSpeedMetersPerSecond: min, maxSpeedMetersPerSecond: max }, (min + max) / 2),
      onVariableSpeedChange: (variableSpeed: boolean) =>
        retune(
          { variableSpeed },
          variableSpeed
            ? (settings.minSpeedMetersPerSecond + settings.maxSpeedMetersPerSecond) / 2
            : settings.fixedSpeedMetersPerSecond,
        ),
      onTrafficStopsChange: (trafficStops: boolean) => retune({ trafficStops }),
      onCalculate: () => void calculate(),
    },
  };
}

export type RouteDraftState = ReturnType<typeof useRouteDraft>;
