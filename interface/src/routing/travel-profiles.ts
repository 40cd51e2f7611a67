import type { RouteSpeedSource, TravelProfile } from "../device/types";

export interface TravelProfileLimits {
  label: string;
  costing: string;
  /** Default pace bounds, km/h. */
  defaultPace: { min: number; max: number };
  /** Range of the pace sliders, km/h. */
  sliderRange: { min: number; max: number };
  sliderStep: number;
  pauseLabel: string;
}

export const TRAVEL_PROFILES: Readonly<Record<TravelProfile, TravelProfileLimits>> = {
  walking: {
    label: "Walk",
    costing: "pedestrian",
    defaultPace: { min: 3, max: 6 },
    sliderRange: { min: 2, max: 8 },
    sliderStep: 0.5,
    pauseLabel: "crossings",
  },
  cycling: {
    label: "Bike",
    costing: "bicycle",
    defaultPace: { min: 10, max: 24 },
    sliderRange: { min: 5, max: 45 },
    sliderStep: 1,
    pauseLabel: "crossings",
  },
  driving: {
    label: "Car",
    costing: "auto",
    defaultPace: { min: 20, max: 60 },
    sliderRange: { min: 5, max: 130 },
    sliderStep: 5,
    pauseLabel: "traffic lights",
  },
};

/** The travel-type buttons, in order. */
export const TRAVEL_PROFILE_OPTIONS: readonly TravelProfile[] = ["walking", "cycling", "driving"];

/** A profile's row; anything outside the table counts as walking. */
export function profileLimits(profile: unknown): TravelProfileLimits {
  return isTravelProfile(profile) ? TRAVEL_PROFILES[profile] : TRAVEL_PROFILES.walking;
}

/** One stop of the route draft; the location stays null until the user picks one. */
export interface RouteStopDraft {
  id: string;
  label: string;
  latitude: number | null;
  longitude: number | null;
  /** Whole seconds spent at the stop. */
  dwellSeconds: number;
}

export interface RouteSpeedSettings {
  speedSource: RouteSpeedSource;
  fixedSpeedMetersPerSecond: number;
  minSpeedMetersPerSecond: number;
  maxSpeedMetersPerSecond: number;
  variableSpeed: boolean;
  trafficStops: boolean;
}

export function isTravelProfile(value: unknown): value is TravelProfile {
  return value === "walking" || value === "cycling" || value === "driving";
}

export function defaultRouteSpeeds(profile: TravelProfile): RouteSpeedSettings {
  const { min, max } = profileLimits(profile).defaultPace;
  return {
    speedSource: "custom",
    fixedSpeedMetersPerSecond: (min + max) / 2 / 3.6,
    minSpeedMetersPerSecond: min / 3.6,
    maxSpeedMetersPerSecond: max / 3.6,
    variableSpeed: true,
    trafficStops: true,
  };
}

/** The pace a route plays at, m/s: the middle of the range while the speed varies, else the fixed speed. */
export function routePace(
  speeds: Pick<RouteSpeedSettings, "variableSpeed" | "fixedSpeedMetersPerSecond" | "minSpeedMetersPerSecond" | "maxSpeedMetersPerSecond">,
): number {
  return speeds.variableSpeed
    ? (speeds.minSpeedMetersPerSecond + speeds.maxSpeedMetersPerSecond) / 2
    : speeds.fixedSpeedMetersPerSecond;
}
