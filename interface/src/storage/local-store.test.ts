import { beforeEach, describe, expect, it, vi } from "vitest";
import { routePath, routePlan } from "../test/fixtures";
import { LocalStore, STORAGE_KEYS } from "./local-store";

/** A plan as stored: the overrides may give any field any value, as a damaged store could. */
function plan(overrides: Record<string, unknown> = {}) {
  return { ...routePlan(), ...overrides };
}

describe("LocalStore reads", () => {
  let store: LocalStore;
  beforeEach(() => {
    localStorage.clear();
    store = new LocalStore(() => localStorage);
  });

  const put = (key: string, value: string) => localStorage.setItem(key, value);

  it.each([
    ["missing", null],
    ["not JSON", "{oops"],
    ["an object", '{"a":1}'],
    ["an array of non-records", "[null, 3, []]"],
  ])("lists: %s reads as empty", (_name, stored) => {
    for (const key of [STORAGE_KEYS.favorites, STORAGE_KEYS.recents, STORAGE_KEYS.activity]) {
      if (stored !== null) put(key, stored);
    }
    expect(store.getFavorites()).toEqual([]);
    expect(store.getRecents()).toEqual([]);
    expect(store.getActivity()).toEqual([]);
  });

  const favorite = { latitude: 41.38, longitude: 2.17, label: "Home", id: "f1", createdAt: "2024-05-01T10:00:00.000Z" };
  const recent = { latitude: 41.38, longitude: 2.17, label: "Home", id: "r1", usedAt: "2024-05-01T10:00:00.000Z" };
  const entry = { level: "info", title: "Connected", detail: "iPhone", id: "a1", timestamp: "2024-05-01T10:00:00.000Z" };
  const place = [
    ["empty record", {}],
    ["latitude as text", { latitude: "41.38" }],
    ["latitude not finite", { latitude: null }],
    ["latitude out of range", { latitude: 90.5 }],
    ["longitude missing", { longitude: undefined }],
    ["longitude out of range", { longitude: -181 }],
    ["label missing", { label: undefined }],
    ["label a number", { label: 7 }],
    ["id missing", { id: undefined }],
  ] as const;

  // Each damaged entry sits between two good ones: it alone is dropped, and the good ones keep their order.
  it.each([
    ...place.map(([name, change]) => ["favorites", name, favorite, change] as const),
    ["favorites", "createdAt missing", favorite, { createdAt: undefined }],
    ...place.map(([name, change]) => ["recents", name, recent, change] as const),
    ["recents", "usedAt a number", recent, { usedAt: 1714557600000 }],
    ["activity", "empty record", entry, {}],
    ["activity", "unknown level", entry, { level: "debug" }],
    ["activity", "title missing", entry, { title: undefined }],
    ["activity", "detail an object", entry, { detail: { text: "x" } }],
    ["activity", "timestamp missing", entry, { timestamp: undefined }],
  ] as const)("%s: an entry with %s is dropped", (key, name, good, change) => {
    const damaged = name === "empty record" ? {} : { ...good, id: "bad", ...change };
    const first = { ...good, id: "one" };
    const last = { ...good, id: "two" };
    put(STORAGE_KEYS[key], JSON.stringify([first, damaged, last]));
    const read = { favorites: store.getFavorites(), recents: store.getRecents(), activity: store.getActivity() }[key];
    expect(read).toEqual([first, last]);
  });

  // Entries of another shape are dropped before the cap: a damaged entry does not take a place in it.
  it.each([
    // key, damaged entries first, good entries stored, good entries read
    ["recents", 0, 13, 12],
    ["recents", 3, 14, 12],
    ["recents", 0, 5, 5],
    ["activity", 0, 100, 80],
    ["activity", 2, 81, 80],
    ["activity", 0, 80, 80],
    ["favorites", 0, 100, 100],
  ] as const)("%s: %i damaged and %i good entries read as the first %i good ones", (key, damaged, stored, read) => {
    const good = { favorites: favorite, recents: recent, activity: entry }[key];
    const list = Array.from({ length: stored }, (_, i) => ({ ...good, id: `good-${i}` }));
    const broken = Array.from({ length: damaged }, (_, i) => ({ ...good, id: `bad-${i}`, label: 7, level: "debug" }));
    put(STORAGE_KEYS[key], JSON.stringify([...broken, ...list]));
    const got = { favorites: store.getFavorites(), recents: store.getRecents(), activity: store.getActivity() }[key];
    expect(got).toEqual(list.slice(0, read));
  });

  it("lists keep the extra fields a good entry carries", () => {
    const withSource = { ...favorite, source: "search" };
    put(STORAGE_KEYS.favorites, JSON.stringify([withSource]));
    expect(store.getFavorites()).toEqual([withSource]);
  });

  it.each([
    // key, stored text, read method, expected
    [STORAGE_KEYS.theme, null, "getTheme", "dark"],
    [STORAGE_KEYS.theme, "light", "getTheme", "light"],
    [STORAGE_KEYS.theme, "Light", "getTheme", "dark"],
    [STORAGE_KEYS.onboarding, null, "hasSeenOnboarding", false],
    [STORAGE_KEYS.onboarding, "complete", "hasSeenOnboarding", true],
    [STORAGE_KEYS.onboarding, "Complete", "hasSeenOnboarding", false],
    [STORAGE_KEYS.timeoutProfile, "patient", "getTimeoutProfile", "patient"],
    [STORAGE_KEYS.timeoutProfile, "PATIENT", "getTimeoutProfile", "standard"],
    [STORAGE_KEYS.timeoutProfile, null, "getTimeoutProfile", "standard"],
    [STORAGE_KEYS.defaultSimulationMode, "kovRoute", "getDefaultSimulationMode", "kovRoute"],
    [STORAGE_KEYS.defaultSimulationMode, "microRoute", "getDefaultSimulationMode", "microRoute"],
    [STORAGE_KEYS.defaultSimulationMode, "precisionTest", "getDefaultSimulationMode", "precisionTest"],
    [STORAGE_KEYS.defaultSimulationMode, "KovRoute", "getDefaultSimulationMode", "fixed"],
    [STORAGE_KEYS.mapProvider, "primary", "getMapProviderPreference", "primary"],
    [STORAGE_KEYS.mapProvider, "fallback", "getMapProviderPreference", "fallback"],
    [STORAGE_KEYS.mapProvider, "Fallback", "getMapProviderPreference", "automatic"],
  ] as const)("%s = %j reads through %s as %j", (key, stored, method, expected) => {
    if (stored !== null) put(key, stored);
    expect(store[method]()).toBe(expected);
  });

  it.each([
    ["missing", null, null],
    ["not JSON", "nope", null],
    ["not an object", "[1,2]", null],
    ["blank label", '{"latitude":1,"longitude":2,"label":"   "}', null],
    ["latitude as text", '{"latitude":"1","longitude":2,"label":"A"}', null],
    ["latitude out of range", '{"latitude":90.5,"longitude":2,"label":"A"}', null],
    ["longitude out of range", '{"latitude":1,"longitude":-180.1,"label":"A"}', null],
    [
      "valid with extra fields",
      '{"latitude":90,"longitude":-180,"label":" Pole ","source":"search"}',
      { latitude: 90, longitude: -180, label: " Pole " },
    ],
  ])("saved location: %s", (_name, stored, expected) => {
    if (stored !== null) {
      put(STORAGE_KEYS.selectedLocation, stored);
      put(STORAGE_KEYS.defaultLocation, stored);
    }
    expect(store.getSelectedLocation()).toEqual(expected);
    expect(store.getDefaultLocation()).toEqual(expected);
  });

  it("cuts a long saved label to 180 characters", () => {
    put(STORAGE_KEYS.selectedLocation, JSON.stringify({ latitude: 1, longitude: 2, label: "x".repeat(200) }));
    expect(store.getSelectedLocation()?.label).toHaveLength(180);
  });

  it.each([
    ["26 stops", plan({ stops: Array.from({ length: 26 }, () => ({})) })],
    ["one stop", plan({ stops: [{}] })],
    ["5001 path points", plan({ path: routePath(5001) })],
    ["zero total", plan({ totalDistanceMeters: 0 })],
    ["unknown profile", plan({ profile: "flying" })],
    ["a path point without distance", plan({ path: [{ latitude: 1, longitude: 2 }, ...routePath(1)] })],
    ["road limits on foot", plan({ speedSource: "roadLimits", path: routePath(2, { roadSpeedMetersPerSecond: 10, speedLimitKnown: true }) })],
    ["road limits with a slow road", plan({ profile: "driving", speedSource: "roadLimits", path: routePath(2, { roadSpeedMetersPerSecond: 0.1, speedLimitKnown: true }) })],
    ["road limits without the known flag", plan({ profile: "driving", speedSource: "roadLimits", path: routePath(2, { roadSpeedMetersPerSecond: 10 }) })],
    ["empty stops", plan({ stops: [{}, {}] })],
    ["a stop that is not a record", plan({ stops: [null, routePlan().stops[1]] })],
    ["a stop without latitude", plan({ stops: [{ ...routePlan().stops[0], latitude: undefined }, routePlan().stops[1]] })],
    ["a stop off the globe", plan({ stops: [routePlan().stops[0], { ...routePlan().stops[1], longitude: 200 }] })],
    ["a stop without its distance", plan({ stops: [{ ...routePlan().stops[0], routeDistanceMeters: "0" }, routePlan().stops[1]] })],
    ["a stop whose label is not text", plan({ stops: [{ ...routePlan().stops[0], label: 5 }, routePlan().stops[1]] })],
  ])("route plan rejected: %s", (_name, stored) => {
    put(STORAGE_KEYS.kovRoutePlan, JSON.stringify(stored));
    expect(store.getKovRoutePlan()).toBeNull();
  });

  it("route plan: missing or unreadable gives none", () => {
    expect(store.getKovRoutePlan()).toBeNull();
    put(STORAGE_KEYS.kovRoutePlan, "{");
    expect(store.getKovRoutePlan()).toBeNull();
  });

  it("route plan: a valid plan keeps its stored fields", () => {
    put(STORAGE_KEYS.kovRoutePlan, JSON.stringify(plan()));
    expect(store.getKovRoutePlan()).toEqual(plan());
  });

  it("route plan: road limits on a car route stay road limits", () => {
    const stored = plan({
      profile: "driving",
      speedSource: "roadLimits",
      path: routePath(2, { roadSpeedMetersPerSecond: 60, speedLimitKnown: false }),
      minSpeedMetersPerSecond: 5,
      maxSpeedMetersPerSecond: 15,
    });
    put(STORAGE_KEYS.kovRoutePlan, JSON.stringify(stored));
    expect(store.getKovRoutePlan()?.speedSource).toBe("roadLimits");
  });

  it.each([
    ["an unknown speed source reads as custom", { speedSource: "other" }, { speedSource: "custom" }],
    ["a missing speed source reads as custom", { speedSource: undefined }, { speedSource: "custom" }],
    [
      "the legacy flag false switches both behaviours off",
      { naturalVariation: false, variableSpeed: undefined, trafficStops: undefined },
      { variableSpeed: false, trafficStops: false },
    ],
    [
      "without any flag both behaviours are on",
      { variableSpeed: undefined, trafficStops: undefined },
      { variableSpeed: true, trafficStops: true },
    ],
    [
      "a maximum not above the minimum takes the profile's maximum",
      { minSpeedMetersPerSecond: 1.5, maxSpeedMetersPerSecond: 1.5 },
      { minSpeedMetersPerSecond: 1.5, maxSpeedMetersPerSecond: 6 / 3.6 },
    ],
    [
      "missing speeds take the profile's defaults and their mean",
      { profile: "cycling", minSpeedMetersPerSecond: undefined, maxSpeedMetersPerSecond: 0, fixedSpeedMetersPerSecond: -1 },
      { minSpeedMetersPerSecond: 10 / 3.6, maxSpeedMetersPerSecond: 24 / 3.6, fixedSpeedMetersPerSecond: 17 / 3.6 },
    ],
  ])("route plan: %s", (_name, overrides, expected) => {
    put(STORAGE_KEYS.kovRoutePlan, JSON.stringify(plan(overrides)));
    const read = store.getKovRoutePlan();
    expect(read).not.toBeNull();
    for (const [field, value] of Object.entries(expected)) {
      if (typeof value === "number") expect(read?.[field]).toBeCloseTo(value);
      else expect(read?.[field]).toBe(value);
    }
  });
});

describe("LocalStore writes", () => {
  let store: LocalStore;
  beforeEach(() => {
    localStorage.clear();
    store = new LocalStore(() => localStorage);
  });

  it("keeps the first 12 recents and the first 80 activity entries", () => {
    const stamp = "2024-05-01T10:00:00.000Z";
    const recents = Array.from({ length: 13 }, (_, i) => ({ latitude: 1, longitude: i, label: "R", id: String(i), usedAt: stamp }));
    const activity = Array.from({ length: 81 }, (_, i) => ({ level: "info" as const, title: "T", detail: "", id: String(i), timestamp: stamp }));
    store.setRecents(recents);
    store.setActivity(activity);
    expect(store.getRecents()).toEqual(recents.slice(0, 12));
    expect(store.getActivity()).toEqual(activity.slice(0, 80));
  });

  it("stores plain values as their text and locations as JSON", () => {
    store.setTheme("light");
    store.setTimeoutProfile("patient");
    store.completeOnboarding();
    store.setSelectedLocation({ latitude: 1, longitude: 2, label: "A", extra: true });
    expect(localStorage.getItem(STORAGE_KEYS.theme)).toBe("light");
    expect(localStorage.getItem(STORAGE_KEYS.timeoutProfile)).toBe("patient");
    expect(localStorage.getItem(STORAGE_KEYS.onboarding)).toBe("complete");
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.selectedLocation)!)).toEqual({
      latitude: 1,
      longitude: 2,
      label: "A",
      extra: true,
    });
  });

  it("clearAll removes every interface key, the geocoding cache included, and nothing else", () => {
    localStorage.setItem(STORAGE_KEYS.favorites, "[]");
    localStorage.setItem("quorvane.geocode.reverse:1,2", "{}");
    localStorage.setItem("quorvane.theme.v1", "light");
    localStorage.setItem("other.key", "kept");
    localStorage.setItem("quorvaneish", "kept");
    store.clearAll();
    expect(Object.keys(localStorage).sort()).toEqual(["other.key", "quorvaneish"]);
  });

  // Like the web view's storage, its index order is that of a table that is rebuilt as keys go.
  function reshufflingStorage(initial: Record<string, string>): Storage {
    const data = new Map(Object.entries(initial));
    const hash = (key: string) => [...key].reduce((h, c) => (h * 31 + c.charCodeAt(0) + data.size) % 1009, 7);
    const order = () => [...data.keys()].sort((a, b) => hash(a) - hash(b) || a.localeCompare(b));
    return {
      get length() {
        return data.size;
      },
      key: (index: number) => order()[index] ?? null,
      getItem: (key: string) => data.get(key) ?? null,
      setItem: (key: string, value: string) => void data.set(key, value),
      removeItem: (key: string) => void data.delete(key),
      clear: () => data.clear(),
    };
  }

  it("clearAll removes a dozen interface keys from storage whose order changes as keys go", () => {
    const interfaceKeys = [
      ...Object.values(STORAGE_KEYS),
      "quorvane.geocode.reverse:41.38740,2.16860",
      "quorvane.geocode.search:barcelona",
    ];
    expect(interfaceKeys.length).toBeGreaterThanOrEqual(12);
    const area = reshufflingStorage(
      Object.fromEntries([...interfaceKeys, "other.key", "quorvaneish"].map((key) => [key, "x"])),
    );
    new LocalStore(() => area).clearAll();
    const left = Array.from({ length: area.length }, (_, index) => area.key(index)).sort();
    expect(left).toEqual(["other.key", "quorvaneish"]);
  });

  it.each([
    ["clearHistory", STORAGE_KEYS.recents],
    ["clearFavorites", STORAGE_KEYS.favorites],
    ["clearLogs", STORAGE_KEYS.activity],
  ] as const)("%s removes only %s", (method, key) => {
    localStorage.setItem(key, "[]");
    localStorage.setItem(STORAGE_KEYS.theme, "light");
    store[method]();
    expect(localStorage.getItem(key)).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.theme)).toBe("light");
  });
});

describe("LocalStore when the web view refuses writes", () => {
  function fullStorage(): Storage {
    const data = new Map<string, string>([[STORAGE_KEYS.theme, "light"]]);
    return {
      get length() {
        return data.size;
      },
      key: (index: number) => [...data.keys()][index] ?? null,
      getItem: (key: string) => data.get(key) ?? null,
      setItem: () => {
        throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      },
      removeItem: (key: string) => void data.delete(key),
      clear: () => data.clear(),
    };
  }

  it("does not throw, reports the failing key and keeps reading", () => {
    const store = new LocalStore(fullStorage);
    const listener = vi.fn();
    store.onWriteFailure(listener);
    expect(store.setFavorites([])).toBe(false);
    expect(store.setTheme("dark")).toBe(false);
    expect(listener.mock.calls.map(([key]) => key)).toEqual([STORAGE_KEYS.favorites, STORAGE_KEYS.theme]);
    expect(store.getTheme()).toBe("light");
  });

  it("treats storage that cannot even be reached as empty and unwritable", () => {
    const store = new LocalStore(() => {
      throw new DOMException("denied", "SecurityError");
    });
    const listener = vi.fn();
    store.onWriteFailure(listener);
    expect(store.getFavorites()).toEqual([]);
    expect(store.getTheme()).toBe("dark");
    expect(store.setActivity([])).toBe(false);
    expect(() => store.clearAll()).not.toThrow();
    expect(listener).toHaveBeenCalledTimes(1);
  });
});
