// The route draft the Map page edits: its stops and how the route is travelled. Plain functions of the
// draft, so that the page only decides when to call them.
import type { KovRoutePlan, Location, TravelProfile } from "../device/types";
import type { LocatedStop } from "./street-router";
import { MAX_ROUTE_STOPS, MIN_ROUTE_STOPS } from "./street-router";
import { defaultRouteSpeeds, isTravelProfile, type RouteSpeedSettings, type RouteStopDraft } from "./travel-profiles";

export interface RouteSettings extends RouteSpeedSettings {
  profile: TravelProfile;
}

export function hasLocation(stop: RouteStopDraft): stop is LocatedStop {
  return stop.latitude !== null && stop.longitude !== null;
}

function finiteOrNull(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** The plan's stops, or a start at the target and a destination still to choose. */
export function initialRouteStops(
  plan: KovRoutePlan | null | undefined,
  target: Location,
  newId: () => string,
): RouteStopDraft[] {
  if (plan && plan.stops.length >= MIN_ROUTE_STOPS) {
    return plan.stops.map((stop) => ({
      id: typeof stop.id === "string" && stop.id !== "" ? stop.id : newId(),
      label: typeof stop.label === "string" ? stop.label : "",
      latitude: finiteOrNull(stop.latitude),
      longitude: finiteOrNull(stop.longitude),
      dwellSeconds: finiteOrNull(stop.dwellSeconds) ?? 0,
    }));
  }
  return [
    { id: newId(), label: target.label, latitude: target.latitude, longitude: target.longitude, dwellSeconds: 0 },
    { id: newId(), label: "Choose destination", latitude: null, longitude: null, dwellSeconds: 0 },
  ];
}

/** The plan's profile and speeds, or walking with its defaults. */
export function initialRouteSettings(plan: KovRoutePlan | null | undefined): RouteSettings {
  if (!plan) return { profile: "walking", ...defaultRouteSpeeds("walking") };
  const profile = isTravelProfile(plan.profile) ? plan.profile : "walking";
  return {
    profile,
    speedSource: plan.speedSource,
    fixedSpeedMetersPerSecond: plan.fixedSpeedMetersPerSecond,
    minSpeedMetersPerSecond: plan.minSpeedMetersPerSecond,
    maxSpeedMetersPerSecond: plan.maxSpeedMetersPerSecond,
    variableSpeed: plan.variableSpeed,
    trafficStops: plan.trafficStops,
  };
}

/** Inserts an empty stop before the destination; gives the new list and the new stop's id. */
export function insertStop(stops: readonly RouteStopDraft[], id: string): RouteStopDraft[] {
  if (stops.length >= MAX_ROUTE_STOPS) return [...stops];
  const next = [...stops];
  next.splice(Math.max(1, stops.length - 1), 0, {
    id,
    label: "Choose stop",
    latitude: null,
    longitude: null,
    dwellSeconds: 0,
  });
  return next;
}

export function removeStop(stops: readonly RouteStopDraft[], id: string): RouteStopDraft[] {
  if (stops.length <= MIN_ROUTE_STOPS) return [...stops];
  return stops.filter((stop) => stop.id !== id);
}

/** Swaps the stop with its neighbour (−1 earlier, +1 later); nothing at either end. */
export function moveStop(stops: readonly RouteStopDraft[], id: string, direction: -1 | 1): RouteStopDraft[] {
  const index = stops.findIndex((stop) => stop.id === id);
  const other = index + direction;
  if (index < 0 || other < 0 || other >= stops.length) return [...stops];
  const next = [...stops];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

export function updateStop(
  stops: readonly RouteStopDraft[],
  id: string,
  change: Partial<Omit<RouteStopDraft, "id">>,
): RouteStopDraft[] {
  return stops.map((stop) => (stop.id === id ? { ...stop, ...change } : stop));
}
