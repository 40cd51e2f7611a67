import type { KovRoutePlan, SimulationMode, TimeoutProfile } from "../device/types";
import { defaultRouteSpeeds, isTravelProfile } from "../routing/travel-profiles";
import type {
  ActivityEntry,
  FavoriteLocation,
  MapProviderPreference,
  RecentLocation,
  SavedLocation,
  Theme,
} from "./records";

export const STORAGE_PREFIX = "quorvane.";

export const STORAGE_KEYS = {
  favorites: "quorvane.favorites.v1",
  recents: "quorvane.recents.v1",
  activity: "quorvane.activity.v1",
  theme: "quorvane.theme.v1",
  onboarding: "quorvane.onboarding.v1",
  timeoutProfile: "quorvane.timeout-profile.v1",
  selectedLocation: "quorvane.selected-location.v1",
  defaultLocation: "quorvane.default-location.v1",
  defaultSimulationMode: "quorvane.default-simulation-mode.v1",
  mapProvider: "quorvane.map-provider.v1",
  kovRoutePlan: "quorvane.kov-route-plan.v1",
} as const;

export const MAX_RECENTS = 12;
export const MAX_ACTIVITY = 80;
export const MAX_LABEL_LENGTH = 180;

export type WriteFailureListener = (key: string, error: unknown) => void;

type Json = unknown;

function parseJson(text: string | null): Json {
  if (text === null) return null;
  try {
    return JSON.parse(text) as Json;
  } catch {
    return null;
  }
}

function isObject(value: Json): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** A point on the globe: both coordinates finite numbers within their ranges. */
function isPlace(value: Record<string, unknown>): value is Record<string, unknown> & { latitude: number; longitude: number } {
  const { latitude, longitude } = value;
  return (
    isFiniteNumber(latitude) &&
    latitude >= -90 &&
    latitude <= 90 &&
    isFiniteNumber(longitude) &&
    longitude >= -180 &&
    longitude <= 180
  );
}

function isText(value: unknown): value is string {
  return typeof value === "string";
}

export function loadSavedLocation(text: string | null): SavedLocation | null {
  const value = parseJson(text);
  if (!isObject(value) || !isPlace(value)) return null;
  const { latitude, longitude, label } = value;
  if (!isText(label) || label.trim() === "") return null;
  return { latitude, longitude, label: label.slice(0, MAX_LABEL_LENGTH) };
}

// What the pages read from each stored entry: an entry without it would break the page that lists it.
function isFavorite(entry: Record<string, unknown>): boolean {
  return isPlace(entry) && isText(entry.label) && isText(entry.id) && isText(entry.createdAt);
}

function isRecent(entry: Record<string, unknown>): boolean {
  return isPlace(entry) && isText(entry.label) && isText(entry.id) && isText(entry.usedAt);
}

const ACTIVITY_LEVELS: ReadonlySet<unknown> = new Set(["info", "success", "warning", "error"]);

function isActivityEntry(entry: Record<string, unknown>): boolean {
  return (
    ACTIVITY_LEVELS.has(entry.level) &&
    isText(entry.title) &&
    isText(entry.detail) &&
    isText(entry.id) &&
    isText(entry.timestamp)
  );
}

/** The page seeds its route draft and the start target from the stops; the backend needs their distances. */
function isPlanStop(stop: unknown): boolean {
  return (
    isObject(stop) &&
    isPlace(stop) &&
    isFiniteNumber(stop.dwellSeconds) &&
    isFiniteNumber(stop.routeDistanceMeters) &&
    (stop.id === undefined || isText(stop.id)) &&
    (stop.label === undefined || isText(stop.label))
  );
}

function pathPointsReadable(path: unknown[]): boolean {
  return path.every(
    (point) =>
      isObject(point) &&
      isFiniteNumber(point.latitude) &&
      isFiniteNumber(point.longitude) &&
      isFiniteNumber(point.distanceMeters),
  );
}

function roadSpeedsReadable(path: unknown[]): boolean {
  return path.every((point) => {
    if (!isObject(point)) return false;
    const speed = point.roadSpeedMetersPerSecond;
    return isFiniteNumber(speed) && speed >= 0.2 && speed <= 60 && typeof point.speedLimitKnown === "boolean";
  });
}

export function loadSavedRoutePlan(text: string | null): KovRoutePlan | null {
  try {
    const value = parseJson(text);
    if (!isObject(value)) return null;
    const speedSource = value.speedSource === "roadLimits" ? "roadLimits" : "custom";
    const { profile, stops, path, totalDistanceMeters } = value;
    if (!isTravelProfile(profile)) return null;
    if (!Array.isArray(stops) || stops.length < 2 || stops.length > 25) return null;
    if (!stops.every(isPlanStop)) return null;
    if (!Array.isArray(path) || path.length < 2 || path.length > 5000) return null;
    if (!isFiniteNumber(totalDistanceMeters) || totalDistanceMeters <= 0) return null;
    if (!pathPointsReadable(path)) return null;
    if (speedSource === "roadLimits" && (profile !== "driving" || !roadSpeedsReadable(path))) return null;

    const defaults = defaultRouteSpeeds(profile);
    const storedMin = value.minSpeedMetersPerSecond;
    const minimum = isFiniteNumber(storedMin) && storedMin > 0 ? storedMin : defaults.minSpeedMetersPerSecond;
    const storedMax = value.maxSpeedMetersPerSecond;
    const maximum = isFiniteNumber(storedMax) && storedMax > minimum ? storedMax : defaults.maxSpeedMetersPerSecond;
    const storedFixed = value.fixedSpeedMetersPerSecond;
    const fixed = isFiniteNumber(storedFixed) && storedFixed > 0 ? storedFixed : (minimum + maximum) / 2;

    // Plans saved before the two behaviour switches existed carried one flag for both.
    const legacy = typeof value.naturalVariation === "boolean" ? value.naturalVariation : true;
    const variableSpeed = typeof value.variableSpeed === "boolean" ? value.variableSpeed : legacy;
    const trafficStops = typeof value.trafficStops === "boolean" ? value.trafficStops : legacy;

    return {
      ...value,
      profile,
      stops,
      path,
      totalDistanceMeters,
      speedSource,
      fixedSpeedMetersPerSecond: fixed,
      minSpeedMetersPerSecond: minimum,
      maxSpeedMetersPerSecond: maximum,
      variableSpeed,
      trafficStops,
    } as KovRoutePlan;
  } catch {
    return null;
  }
}

/**
 * The stored list's entries of the record's shape, at most `limit` of them: the others are dropped, never
 * the whole list, and a dropped entry takes no place among the first `limit`.
 */
function readList<T>(
  text: string | null,
  hasShape: (entry: Record<string, unknown>) => boolean,
  limit = Infinity,
): T[] {
  const value = parseJson(text);
  if (!Array.isArray(value)) return [];
  return value.filter((entry) => isObject(entry) && hasShape(entry)).slice(0, limit) as T[];
}

/**
 * Every value the interface keeps between runs. Reads never fail: a missing or damaged value gives the
 * key's default. Writes never throw either: when the web view refuses one (storage full or disabled),
 * the write-failure listeners hear of it and the caller keeps its in-memory state.
 */
export class LocalStore {
  private readonly failureListeners = new Set<WriteFailureListener>();

  constructor(private readonly storage: () => Storage | null) {}

  onWriteFailure(listener: WriteFailureListener): () => void {
    this.failureListeners.add(listener);
    return () => {
      this.failureListeners.delete(listener);
    };
  }

  private area(): Storage | null {
    try {
      return this.storage();
    } catch {
      return null;
    }
  }

  private read(key: string): string | null {
    try {
      return this.area()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  private write(key: string, text: () => string): boolean {
    try {
      const area = this.area();
      if (!area) throw new Error("Local storage is unavailable.");
      area.setItem(key, text());
      return true;
    } catch (error) {
      for (const listener of [...this.failureListeners]) listener(key, error);
      return false;
    }
  }

  private writeJson(key: string, value: unknown): boolean {
    return this.write(key, () => JSON.stringify(value));
  }

  private remove(key: string): void {
    try {
      this.area()?.removeItem(key);
    } catch {
      // Removing can only fail when storage is disabled; there is then nothing to remove.
    }
  }

  getFavorites(): FavoriteLocation[] {
    return readList<FavoriteLocation>(this.read(STORAGE_KEYS.favorites), isFavorite);
  }
  setFavorites(list: FavoriteLocation[]): boolean {
    return this.writeJson(STORAGE_KEYS.favorites, list);
  }

  getRecents(): RecentLocation[] {
    return readList<RecentLocation>(this.read(STORAGE_KEYS.recents), isRecent, MAX_RECENTS);
  }
  setRecents(list: RecentLocation[]): boolean {
    return this.writeJson(STORAGE_KEYS.recents, list.slice(0, MAX_RECENTS));
  }

  getActivity(): ActivityEntry[] {
    return readList<ActivityEntry>(this.read(STORAGE_KEYS.activity), isActivityEntry, MAX_ACTIVITY);
  }
  setActivity(list: ActivityEntry[]): boolean {
    return this.writeJson(STORAGE_KEYS.activity, list.slice(0, MAX_ACTIVITY));
  }

  getTheme(): Theme {
    return this.read(STORAGE_KEYS.theme) === "light" ? "light" : "dark";
  }
  setTheme(theme: Theme): boolean {
    return this.write(STORAGE_KEYS.theme, () => theme);
  }

  hasSeenOnboarding(): boolean {
    return this.read(STORAGE_KEYS.onboarding) === "complete";
  }
  completeOnboarding(): boolean {
    return this.write(STORAGE_KEYS.onboarding, () => "complete");
  }

  getTimeoutProfile(): TimeoutProfile {
    return this.read(STORAGE_KEYS.timeoutProfile) === "patient" ? "patient" : "standard";
  }
  setTimeoutProfile(profile: TimeoutProfile): boolean {
    return this.write(STORAGE_KEYS.timeoutProfile, () => profile);
  }

  getSelectedLocation(): SavedLocation | null {
    return loadSavedLocation(this.read(STORAGE_KEYS.selectedLocation));
  }
  setSelectedLocation(location: object): boolean {
    return this.writeJson(STORAGE_KEYS.selectedLocation, location);
  }

  getDefaultLocation(): SavedLocation | null {
    return loadSavedLocation(this.read(STORAGE_KEYS.defaultLocation));
  }
  setDefaultLocation(location: object): boolean {
    return this.writeJson(STORAGE_KEYS.defaultLocation, location);
  }

  getDefaultSimulationMode(): SimulationMode {
    const text = this.read(STORAGE_KEYS.defaultSimulationMode);
    return text === "precisionTest" || text === "microRoute" || text === "kovRoute" ? text : "fixed";
  }
  setDefaultSimulationMode(mode: SimulationMode): boolean {
    return this.write(STORAGE_KEYS.defaultSimulationMode, () => mode);
  }

  getMapProviderPreference(): MapProviderPreference {
    const text = this.read(STORAGE_KEYS.mapProvider);
    return text === "primary" || text === "fallback" ? text : "automatic";
  }
  setMapProviderPreference(preference: MapProviderPreference): boolean {
    return this.write(STORAGE_KEYS.mapProvider, () => preference);
  }

  getKovRoutePlan(): KovRoutePlan | null {
    return loadSavedRoutePlan(this.read(STORAGE_KEYS.kovRoutePlan));
  }
  setKovRoutePlan(plan: KovRoutePlan): boolean {
    return this.writeJson(STORAGE_KEYS.kovRoutePlan, plan);
  }

  clearHistory(): void {
    this.remove(STORAGE_KEYS.recents);
  }
  clearFavorites(): void {
    this.remove(STORAGE_KEYS.favorites);
  }
  clearLogs(): void {
    this.remove(STORAGE_KEYS.activity);
  }

  /**
   * Removes every key of the interface. The names are taken first: the web view renumbers its keys as
   * they go, so a walk by index while removing skips some of them.
   */
  clearAll(): void {
    const area = this.area();
    if (!area) return;
    try {
      const names: string[] = [];
      for (let index = 0; index < area.length; index += 1) {
        const key = area.key(index);
        if (key !== null && key.startsWith(STORAGE_PREFIX)) names.push(key);
      }
      for (const key of names) area.removeItem(key);
    } catch {
      // Storage disabled meanwhile: nothing left that could be removed.
    }
  }
}

export const localStore = new LocalStore(() => window.localStorage);
