// Distances and offsets on the earth, taken as a sphere of the mean radius: the route plans' distances and
// the area ring on the map use this one model.

export interface LatLon {
  latitude: number;
  longitude: number;
}

/** The mean earth radius (IUGG). */
export const EARTH_RADIUS_METERS = 6371008.8;

/** Below this share of the equator's east-west scale a point counts as at a pole (keeps offsets finite). */
const MIN_EAST_SCALE = 1e-9;

export function toRadians(degrees: number): number {
  return (degrees * Math.PI) / 180;
}

export function toDegrees(radians: number): number {
  return (radians * 180) / Math.PI;
}

/** The great-circle distance between two points (the haversine formula). */
export function greatCircleMeters(a: LatLon, b: LatLon): number {
  const lat1 = toRadians(a.latitude);
  const lat2 = toRadians(b.latitude);
  const dLat = lat2 - lat1;
  const dLon = toRadians(b.longitude - a.longitude);
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(lat1) * Math.cos(lat2) * Math.sin(dLon / 2) ** 2;
  // Rounding can put h a hair above 1 for points nearly opposite each other.
  return 2 * EARTH_RADIUS_METERS * Math.atan2(Math.sqrt(h), Math.sqrt(Math.max(0, 1 - h)));
}

/**
 * The point a small distance north and east of `origin`, on the flat approximation around it (good for
 * distances far below the earth radius). Near a pole the east-west scale is floored so the result stays finite.
 */
export function offsetByMeters(origin: LatLon, northMeters: number, eastMeters: number): LatLon {
  const eastScale = EARTH_RADIUS_METERS * Math.max(Math.abs(Math.cos(toRadians(origin.latitude))), MIN_EAST_SCALE);
  return {
    latitude: origin.latitude + toDegrees(northMeters / EARTH_RADIUS_METERS),
    longitude: origin.longitude + toDegrees(eastMeters / eastScale),
  };
}
