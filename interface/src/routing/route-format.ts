// How the route builder writes speeds, distances, durations and road-limit coverage.
import type { KovRoutePlan } from "../device/types";

/** m/s to km/h with one decimal. */
export function toKph(metersPerSecond: number): number {
  return Math.round(metersPerSecond * 36) / 10;
}

/** A whole number without decimals, anything else with one. */
export function formatKph(kph: number): string {
  return Number.isInteger(kph) ? String(kph) : kph.toFixed(1);
}

export function formatRouteDistance(meters: number): string {
  const kilometres = meters / 1000;
  return `${meters < 10000 ? kilometres.toFixed(1) : kilometres.toFixed(0)} km`;
}

/** Moving time plus the stays, in whole minutes (at least one). */
export function formatTravelDuration(estimatedTravelSeconds: number, dwellSeconds: readonly number[]): string {
  const seconds = estimatedTravelSeconds + dwellSeconds.reduce((sum, value) => sum + value, 0);
  const minutes = Math.max(1, Math.round(seconds / 60));
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} hr ${minutes % 60} min`;
}

/** How much of a road-limit route runs on posted limits; null for other plans. */
export function roadLimitCoverage(plan: KovRoutePlan | null | undefined): string | null {
  if (!plan || plan.speedSource !== "roadLimits" || plan.path.length < 2 || !(plan.totalDistanceMeters > 0)) {
    return null;
  }
  let known = 0;
  for (let i = 0; i + 1 < plan.path.length; i += 1) {
    if (plan.path[i].speedLimitKnown) known += plan.path[i + 1].distanceMeters - plan.path[i].distanceMeters;
  }
  const percent = Math.min(100, Math.max(0, Math.round((known / plan.totalDistanceMeters) * 100)));
  return `${percent}% posted limits \u00b7 ${100 - percent}% estimated`;
}

/** A slider thumb's place along its track, as the style's custom properties take it. */
export function rangePosition(kph: number, min: number, max: number): string {
  return `${(((kph - min) / (max - min)) * 100).toFixed(3)}%`;
}
