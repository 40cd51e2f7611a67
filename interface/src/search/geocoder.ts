// Address search and reverse lookup through the Nominatim service: one request at a time, at least
// 1100 ms apart for the whole interface, answers cached in local storage for 7 days.
import { formatCoordinates, validateCoordinates } from "../device/coordinates";
import { GEOCODING_ORIGIN } from "../services/service-origins";

export interface AddressResult {
  id: string;
  label: string;
  latitude: number;
  longitude: number;
}

export const GEOCODE_CACHE_PREFIX = "quorvane.geocode.";
export const GEOCODE_CACHE_MAX_AGE_MS = 604800000;
/** Every search and map click adds an entry: past this many, the oldest go, so the cache cannot fill the storage. */
export const GEOCODE_CACHE_MAX_ENTRIES = 200;
export const GEOCODE_SPACING_MS = 1100;
export const SEARCH_UNAVAILABLE = "Address search is unavailable. Enter coordinates manually.";
const MIN_QUERY_LENGTH = 3;
const MAX_RESULTS = 5;

export interface GeocoderDeps {
  origin: string;
  fetch: typeof fetch;
  /** The local storage, or null when the web view offers none. */
  storage: () => Storage | null;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

function defaultStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function defaultDeps(): GeocoderDeps {
  return {
    origin: GEOCODING_ORIGIN,
    fetch: (input, init) => fetch(input, init),
    storage: defaultStorage,
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
}

/** A number from the service, which sends coordinates as decimal text; anything else is not a number. */
function coordinate(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return Number.NaN;
}

/** A place without a text name is still a place: it is named by its coordinates. */
function toAddressResult(entry: unknown): AddressResult | null {
  if (typeof entry !== "object" || entry === null) return null;
  const { place_id, display_name, lat, lon } = entry as Record<string, unknown>;
  const latitude = coordinate(lat);
  const longitude = coordinate(lon);
  if (validateCoordinates({ latitude, longitude }) !== null) return null;
  const label = typeof display_name === "string" ? display_name : formatCoordinates({ latitude, longitude });
  return { id: String(place_id), label, latitude, longitude };
}

/** When a cache entry was written, or null for text that is no entry. */
function entryTime(text: string | null): number | null {
  if (text === null) return null;
  try {
    const entry: unknown = JSON.parse(text);
    const createdAt = typeof entry === "object" && entry !== null ? (entry as { createdAt?: unknown }).createdAt : null;
    return typeof createdAt === "number" && Number.isFinite(createdAt) ? createdAt : null;
  } catch {
    return null;
  }
}

function isAddressResultList(value: unknown): value is AddressResult[] {
  return (
    Array.isArray(value) &&
    value.every(
      (entry) =>
        typeof entry === "object" &&
        entry !== null &&
        typeof entry.id === "string" &&
        typeof entry.label === "string" &&
        validateCoordinates(entry) === null,
    )
  );
}

export class Geocoder {
  readonly attribution = "Search \u00a9 OpenStreetMap contributors";
  private queue: Promise<void> = Promise.resolve();
  private lastRequestAt = 0;
  private readonly deps: GeocoderDeps;

  constructor(deps: Partial<GeocoderDeps> = {}) {
    this.deps = { ...defaultDeps(), ...deps };
    this.pruneCache();
  }

  /**
   * Removes the entries past their seven days and those that cannot be read, then the oldest beyond
   * the cap, leaving room for `room` more.
   */
  pruneCache(room = 0): void {
    try {
      const storage = this.deps.storage();
      if (!storage) return;
      const now = this.deps.now();
      const keys: string[] = [];
      for (let index = 0; index < storage.length; index += 1) {
        const key = storage.key(index);
        if (key !== null && key.startsWith(GEOCODE_CACHE_PREFIX)) keys.push(key);
      }
      const kept: { key: string; createdAt: number }[] = [];
      for (const key of keys) {
        const createdAt = entryTime(storage.getItem(key));
        if (createdAt === null || now - createdAt > GEOCODE_CACHE_MAX_AGE_MS) storage.removeItem(key);
        else kept.push({ key, createdAt });
      }
      const excess = kept.length + room - GEOCODE_CACHE_MAX_ENTRIES;
      if (excess <= 0) return;
      kept.sort((a, b) => a.createdAt - b.createdAt);
      for (const { key } of kept.slice(0, excess)) storage.removeItem(key);
    } catch {
      // An unusable storage has nothing to prune.
    }
  }

  /** Resolves when the caller may send: requests leave in call order, at least 1100 ms apart. */
  async rateLimit(): Promise<void> {
    const previous = this.queue;
    let release!: () => void;
    this.queue = new Promise<void>((resolve) => {
      release = resolve;
    });
    await previous;
    const wait = Math.max(0, GEOCODE_SPACING_MS - (this.deps.now() - this.lastRequestAt));
    if (wait > 0) await this.deps.sleep(wait);
    this.lastRequestAt = this.deps.now();
    release();
  }

  cacheGet(key: string): unknown {
    let text: string | null;
    try {
      text = this.deps.storage()?.getItem(GEOCODE_CACHE_PREFIX + key) ?? null;
    } catch {
      return null;
    }
    if (text === null) return null;
    let entry: unknown;
    try {
      entry = JSON.parse(text);
    } catch {
      return null;
    }
    if (typeof entry !== "object" || entry === null) return null;
    const { createdAt, value } = entry as { createdAt?: unknown; value?: unknown };
    if (typeof createdAt !== "number" || this.deps.now() - createdAt > GEOCODE_CACHE_MAX_AGE_MS) return null;
    return value ?? null;
  }

  cacheSet(key: string, value: unknown): void {
    this.pruneCache(1);
    try {
      this.deps.storage()?.setItem(GEOCODE_CACHE_PREFIX + key, JSON.stringify({ createdAt: this.deps.now(), value }));
    } catch {
      // A full or disabled storage only costs a later request.
    }
  }

  private request(path: string, query: Record<string, string>, signal?: AbortSignal): Promise<Response> {
    const url = `${this.deps.origin}${path}?${new URLSearchParams(query).toString()}`;
    return this.deps.fetch(url, { method: "GET", headers: { Accept: "application/json" }, signal });
  }

  /** Up to five places for the query; fewer than three characters ask nothing. */
  async search(query: string, signal?: AbortSignal): Promise<AddressResult[]> {
    const trimmed = query.trim();
    const normalised = trimmed.toLowerCase();
    if (normalised.length < MIN_QUERY_LENGTH) return [];
    const key = `search:${normalised}`;
    const cached = this.cacheGet(key);
    if (isAddressResultList(cached)) return cached;

    await this.rateLimit();
    const response = await this.request("/search", { format: "jsonv2", limit: String(MAX_RESULTS), q: trimmed }, signal);
    if (!response.ok) throw new Error(SEARCH_UNAVAILABLE);
    const answer: unknown = await response.json();
    if (!Array.isArray(answer)) throw new Error(SEARCH_UNAVAILABLE);
    const results = answer
      .map(toAddressResult)
      .filter((result): result is AddressResult => result !== null)
      .slice(0, MAX_RESULTS);
    this.cacheSet(key, results);
    return results;
  }

  /** The display name of a location, or null when the service has none. */
  async reverse(location: { latitude: number; longitude: number }, signal?: AbortSignal): Promise<string | null> {
    const key = `reverse:${location.latitude.toFixed(4)},${location.longitude.toFixed(4)}`;
    const cached = this.cacheGet(key);
    if (typeof cached === "string") return cached;

    await this.rateLimit();
    const response = await this.request(
      "/reverse",
      { format: "jsonv2", lat: String(location.latitude), lon: String(location.longitude) },
      signal,
    );
    if (!response.ok) return null;
    const answer: unknown = await response.json();
    const name =
      typeof answer === "object" && answer !== null ? (answer as { display_name?: unknown }).display_name : undefined;
    if (typeof name !== "string") return null;
    this.cacheSet(key, name);
    return name;
  }
}

/** The one geocoder of the interface. */
export const geocoder = new Geocoder();
