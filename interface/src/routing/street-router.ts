// Street routes from a Valhalla routing service, turned into the timed plan the backend plays:
// the legs' shapes merged into one path with distances along it, and, for road limits, a speed per point.
import type { KovRoutePlan, KovRouteStop, RoutePoint, TravelProfile } from "../device/types";
import { greatCircleMeters, type LatLon } from "../geometry/earth";
import { ROUTING_ORIGIN } from "../services/service-origins";
import { profileLimits, routePace, type RouteSpeedSettings } from "./travel-profiles";

export const ROUTING_HEADERS: Readonly<Record<string, string>> = Object.freeze({
  "Content-Type": "application/json",
  "X-Client-Id": "app.quorvane.desktop",
});

export const MIN_ROUTE_STOPS = 2;
export const MAX_ROUTE_STOPS = 25;
export const MAX_DWELL_SECONDS = 86400;
export const MIN_PATH_POINTS = 2;
export const MAX_PATH_POINTS = 5000;
export const ROAD_SPEED_CAP_KPH = 216;

export const ROUTER_TEXTS = {
  stopCount: "Add between 2 and 25 route stops.",
  unavailable: "The street routing service is unavailable. Your route draft is still saved.",
  missingLegs: "The routing service could not find a street route between every stop.",
  unusable: "The routing service could not calculate a usable street route.",
  invalidGeometry: "The routing service returned invalid route geometry.",
  tooDetailed: "The calculated street route is too detailed to play safely.",
  roadLimitsCarOnly: "Road-limit pacing is available only for Car routes.",
  roadLimitsUnavailable: "Road-limit data is unavailable for this route. Choose Custom speed and calculate again.",
  roadLimitsIncomplete: "Road-limit data is incomplete for this route. Choose Custom speed and calculate again.",
} as const;

/** A draft stop that has its location. */
export interface LocatedStop {
  id: string;
  label: string;
  latitude: number;
  longitude: number;
  dwellSeconds: number;
}

// ---- Geometry -------------------------------------------------------------------------------------

/** Decodes an encoded polyline with six decimals (32-bit signed arithmetic, as the format defines). */
export function decodePolyline6(text: string): LatLon[] {
  const points: LatLon[] = [];
  let index = 0;
  const nextValue = (): number => {
    let result = 0;
    let shift = 0;
    let chunk: number;
    do {
      if (index >= text.length) throw new Error(ROUTER_TEXTS.invalidGeometry);
      chunk = text.charCodeAt(index) - 63;
      index += 1;
      result |= (chunk & 31) << shift;
      shift += 5;
    } while (chunk >= 32);
    return result & 1 ? ~(result >> 1) : result >> 1;
  };
  let latitude = 0;
  let longitude = 0;
  while (index < text.length) {
    latitude = (latitude + nextValue()) | 0;
    longitude = (longitude + nextValue()) | 0;
    points.push({ latitude: latitude / 1e6, longitude: longitude / 1e6 });
  }
  return points;
}

/** One leg's points, spread over [start, start + length] in proportion to the leg's own geometry. */
export function scaleLegPath(shape: string, start: number, lengthMeters: number): RoutePoint[] {
  const points = decodePolyline6(shape);
  if (points.length < 2) throw new Error(ROUTER_TEXTS.unusable);
  const cumulative = [0];
  for (let i = 1; i < points.length; i += 1) {
    cumulative.push(cumulative[i - 1] + greatCircleMeters(points[i - 1], points[i]));
  }
  const total = cumulative[cumulative.length - 1];
  return points.map((point, i) => ({
    latitude: point.latitude,
    longitude: point.longitude,
    distanceMeters: total > 0 ? start + (cumulative[i] / total) * lengthMeters : start,
  }));
}

// ---- Requests -------------------------------------------------------------------------------------

async function post(path: string, body: unknown, signal?: AbortSignal): Promise<Response> {
  return fetch(`${ROUTING_ORIGIN}${path}`, {
    method: "POST",
    headers: { ...ROUTING_HEADERS },
    body: JSON.stringify(body),
    signal,
  });
}

function isUsableRoadSpeed(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 && value <= ROAD_SPEED_CAP_KPH;
}

/** Writes a road speed and whether it is a posted limit into every point of the path. */
export async function fetchRoadSpeeds(path: RoutePoint[], signal?: AbortSignal): Promise<void> {
  const response = await post(
    "/trace_attributes",
    {
      shape: path.map((point) => ({ lat: point.latitude, lon: point.longitude })),
      shape_match: "edge_walk",
      costing: "auto",
      units: "kilometers",
      filters: { action: "include", attributes: ["shape_attributes.speed", "shape_attributes.speed_limit"] },
    },
    signal,
  );
  if (!response.ok) throw new Error(ROUTER_TEXTS.roadLimitsUnavailable);
  const answer = (await response.json()) as { shape_attributes?: { speed?: unknown; speed_limit?: unknown } } | null;
  const speeds = answer?.shape_attributes?.speed;
  const limits = answer?.shape_attributes?.speed_limit;
  const segments = path.length - 1;
  if (!Array.isArray(speeds) || !Array.isArray(limits) || speeds.length !== segments || limits.length !== segments) {
    throw new Error(ROUTER_TEXTS.roadLimitsIncomplete);
  }
  for (let i = 0; i < segments; i += 1) {
    const limit: unknown = limits[i];
    const estimate: unknown = speeds[i];
    let kph: number;
    if (isUsableRoadSpeed(limit)) {
      kph = limit;
      path[i].speedLimitKnown = true;
    } else if (isUsableRoadSpeed(estimate)) {
      kph = estimate;
      path[i].speedLimitKnown = false;
    } else {
      throw new Error(ROUTER_TEXTS.roadLimitsIncomplete);
    }
    path[i].roadSpeedMetersPerSecond = kph / 3.6;
  }
  const last = path[segments];
  last.roadSpeedMetersPerSecond = path[segments - 1].roadSpeedMetersPerSecond;
  last.speedLimitKnown = path[segments - 1].speedLimitKnown;
}

/** Moving time over the path at its road speeds, in seconds. */
export function estimateTravelSeconds(path: readonly RoutePoint[]): number {
  let seconds = 0;
  for (let i = 0; i + 1 < path.length; i += 1) {
    const speed = path[i].roadSpeedMetersPerSecond;
    if (!speed) throw new Error(ROUTER_TEXTS.roadLimitsIncomplete);
    seconds += (path[i + 1].distanceMeters - path[i].distanceMeters) / speed;
  }
  return seconds;
}

interface RouteLeg {
  summary?: { length?: unknown };
  shape?: unknown;
}

function dwellOf(stop: LocatedStop): number {
  const seconds = Math.round(stop.dwellSeconds);
  return Number.isFinite(seconds) ? Math.min(MAX_DWELL_SECONDS, Math.max(0, seconds)) : 0;
}

/** Calculates the street route through the stops and the plan that plays it. */
export async function calculateStreetRoute(
  stops: readonly LocatedStop[],
  profile: TravelProfile,
  speeds: RouteSpeedSettings,
  signal?: AbortSignal,
): Promise<KovRoutePlan> {
  if (stops.length < MIN_ROUTE_STOPS || stops.length > MAX_ROUTE_STOPS) throw new Error(ROUTER_TEXTS.stopCount);

  const response = await post(
    "/route",
    {
      locations: stops.map((stop) => ({ lat: stop.latitude, lon: stop.longitude, type: "break" })),
      costing: profileLimits(profile).costing,
      units: "kilometers",
      directions_options: { units: "kilometers" },
    },
    signal,
  );
  if (!response.ok) throw new Error(ROUTER_TEXTS.unavailable);
  const answer = (await response.json()) as { trip?: { legs?: unknown } } | null;
  const legs = answer?.trip?.legs;
  if (!Array.isArray(legs) || legs.length !== stops.length - 1) throw new Error(ROUTER_TEXTS.missingLegs);

  const path: RoutePoint[] = [];
  const stopDistances = [0];
  let total = 0;
  legs.forEach((leg: RouteLeg | null, index) => {
    const lengthMeters = Number(leg?.summary?.length) * 1000;
    if (typeof leg?.shape !== "string" || !Number.isFinite(lengthMeters) || lengthMeters <= 0) {
      throw new Error(ROUTER_TEXTS.unusable);
    }
    const points = scaleLegPath(leg.shape, total, lengthMeters);
    // Every later leg starts where the previous one ended.
    for (const point of index === 0 ? points : points.slice(1)) path.push(point);
    total += lengthMeters;
    stopDistances.push(total);
  });
  if (path.length < MIN_PATH_POINTS || path.length > MAX_PATH_POINTS) throw new Error(ROUTER_TEXTS.tooDetailed);

  if (speeds.speedSource === "roadLimits") {
    if (profile !== "driving") throw new Error(ROUTER_TEXTS.roadLimitsCarOnly);
    await fetchRoadSpeeds(path, signal);
  }

  const planStops: (KovRouteStop & { id: string; label: string })[] = stops.map((stop, index) => ({
    id: stop.id,
    label: stop.label,
    latitude: stop.latitude,
    longitude: stop.longitude,
    dwellSeconds: dwellOf(stop),
    routeDistanceMeters: stopDistances[index],
  }));
  const estimatedTravelSeconds =
    speeds.speedSource === "roadLimits" ? estimateTravelSeconds(path) : total / routePace(speeds);

  return {
    profile,
    speedSource: speeds.speedSource,
    fixedSpeedMetersPerSecond: speeds.fixedSpeedMetersPerSecond,
    minSpeedMetersPerSecond: speeds.minSpeedMetersPerSecond,
    maxSpeedMetersPerSecond: speeds.maxSpeedMetersPerSecond,
    variableSpeed: speeds.variableSpeed,
    trafficStops: speeds.trafficStops,
    stops: planStops,
    path,
    totalDistanceMeters: total,
    estimatedTravelSeconds,
    calculatedAt: new Date().toISOString(),
  };
}
