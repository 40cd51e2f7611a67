import { describe, expect, it, vi } from "vitest";
import {
  GEOCODE_CACHE_MAX_AGE_MS,
  GEOCODE_CACHE_MAX_ENTRIES,
  GEOCODE_CACHE_PREFIX,
  Geocoder,
  SEARCH_UNAVAILABLE,
  type GeocoderDeps,
} from "./geocoder";

interface Answer {
  status?: number;
  body?: unknown;
  fail?: Error;
}

/** A geocoder on a manual clock whose sleeps advance the clock, answering from a script. */
function setup(answers: Answer[] = [], overrides: Partial<GeocoderDeps> = {}) {
  let clock = 10_000_000;
  const sleeps: number[] = [];
  const requests: { url: string; init: RequestInit }[] = [];
  const fetch = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
    requests.push({ url: String(url), init: init ?? {} });
    const answer = answers.shift() ?? { body: [] };
    if (answer.fail) throw answer.fail;
    const status = answer.status ?? 200;
    return { ok: status >= 200 && status < 300, status, json: async () => answer.body } as Response;
  });
  const geocoder = new Geocoder({
    origin: "https://geo.test",
    fetch,
    storage: () => localStorage,
    now: () => clock,
    sleep: async (ms) => {
      sleeps.push(ms);
      clock += ms;
    },
    ...overrides,
  });
  return {
    geocoder,
    fetch,
    requests,
    sleeps,
    tick: (ms: number) => {
      clock += ms;
    },
    now: () => clock,
  };
}

const PLACE = { place_id: 123, display_name: "Pla\u00e7a de Catalunya, Barcelona", lat: "41.3870", lon: "2.1700" };

describe("search", () => {
  it("asks for five results of the trimmed query, keeping its letter case", async () => {
    const { geocoder, requests } = setup([{ body: [PLACE] }]);
    const controller = new AbortController();
    const results = await geocoder.search("  Pla\u00e7a de Catalunya ", controller.signal);
    expect(results).toEqual([{ id: "123", label: PLACE.display_name, latitude: 41.387, longitude: 2.17 }]);
    expect(requests).toHaveLength(1);
    expect(requests[0].url).toBe("https://geo.test/search?format=jsonv2&limit=5&q=Pla%C3%A7a+de+Catalunya");
    expect(requests[0].init).toEqual({ method: "GET", headers: { Accept: "application/json" }, signal: controller.signal });
  });

  it.each([
    ["  ab  ", 0],
    ["abc", 1],
  ])("query %j sends %d requests", async (query, count) => {
    const { geocoder, fetch } = setup();
    expect(await geocoder.search(query)).toEqual([]);
    expect(fetch).toHaveBeenCalledTimes(count);
  });

  it("keeps every entry with coordinates on the globe, naming one without a text name by its coordinates", async () => {
    const { geocoder } = setup([
      {
        body: [
          PLACE,
          { ...PLACE, place_id: 2, lat: "" },
          { ...PLACE, place_id: 3, lon: "east" },
          { ...PLACE, place_id: 4, display_name: null },
          { place_id: 5, display_name: "Numbers", lat: 1.5, lon: -2 },
          { ...PLACE, place_id: 6, lat: "91" },
          null,
        ],
      },
    ]);
    const results = await geocoder.search("somewhere");
    expect(results.map((result) => result.id)).toEqual(["123", "4", "5"]);
    expect(results[1]).toEqual({ id: "4", label: "41.38700, 2.17000", latitude: 41.387, longitude: 2.17 });
    expect(results[2]).toEqual({ id: "5", label: "Numbers", latitude: 1.5, longitude: -2 });
    // The list is cached as it was returned and read back the same.
    expect(await geocoder.search("Somewhere ")).toEqual(results);
  });

  it("answers the same question from the cache without waiting, an empty list included", async () => {
    const { geocoder, fetch, sleeps } = setup([{ body: [PLACE] }, { body: [] }]);
    await geocoder.search("Barcelona");
    expect(await geocoder.search("barcelona ")).toEqual([
      { id: "123", label: PLACE.display_name, latitude: 41.387, longitude: 2.17 },
    ]);
    expect(await geocoder.search("Nowhere at all")).toEqual([]);
    expect(await geocoder.search("nowhere at all")).toEqual([]);
    expect(fetch).toHaveBeenCalledTimes(2);
    // Only the second real request waited for its turn.
    expect(sleeps).toEqual([1100]);
    expect(JSON.parse(localStorage.getItem("quorvane.geocode.search:barcelona")!)).toMatchObject({
      value: [{ id: "123" }],
    });
  });

  it.each([
    [GEOCODE_CACHE_MAX_AGE_MS, 0],
    [GEOCODE_CACHE_MAX_AGE_MS + 1, 1],
  ])("a cache entry %d ms old causes %d requests", async (age, count) => {
    const { geocoder, fetch, now } = setup([{ body: [PLACE] }]);
    localStorage.setItem(
      "quorvane.geocode.search:barcelona",
      JSON.stringify({ createdAt: now() - age, value: [{ id: "9", label: "Old", latitude: 1, longitude: 2 }] }),
    );
    const results = await geocoder.search("Barcelona");
    expect(fetch).toHaveBeenCalledTimes(count);
    expect(results[0].id).toBe(count ? "123" : "9");
    if (count) expect(JSON.parse(localStorage.getItem("quorvane.geocode.search:barcelona")!).createdAt).toBe(now());
  });

  it.each([
    ["a text", "text"],
    ["a place off the globe", [{ id: "1", label: "Pole", latitude: 95, longitude: 0 }]],
  ])("ignores a cache entry holding %s", async (_case, value) => {
    const { geocoder, fetch } = setup([{ body: [PLACE] }]);
    localStorage.setItem("quorvane.geocode.search:barcelona", JSON.stringify({ createdAt: 1e15, value }));
    expect(await geocoder.search("Barcelona")).toHaveLength(1);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a failure status", { status: 503, body: [] }, SEARCH_UNAVAILABLE],
    ["an answer that is not a list", { body: { error: "x" } }, SEARCH_UNAVAILABLE],
    ["a failed request", { fail: new TypeError("Load failed") }, "Load failed"],
  ])("fails on %s and caches nothing", async (_case, answer, message) => {
    const { geocoder } = setup([answer]);
    await expect(geocoder.search("Barcelona")).rejects.toThrow(message);
    expect(localStorage.getItem("quorvane.geocode.search:barcelona")).toBeNull();
  });

  it("asks the service every time when local storage is unusable", async () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    } as unknown as Storage;
    const { geocoder, fetch } = setup([{ body: [PLACE] }, { body: [PLACE] }], { storage: () => broken });
    await geocoder.search("Barcelona");
    await geocoder.search("Barcelona");
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});

describe("rateLimit", () => {
  it("lets requests leave in call order, at least 1100 ms apart, whatever the answers do", async () => {
    vi.useFakeTimers({ now: 5_000_000 });
    try {
      const geocoder = new Geocoder({ origin: "https://geo.test", storage: () => null });
      const left: [string, number][] = [];
      const enter = (name: string) => geocoder.rateLimit().then(() => left.push([name, Date.now()]));
      await enter("first");
      await vi.advanceTimersByTimeAsync(300);
      const rest = Promise.all([enter("second"), enter("third")]);
      await vi.advanceTimersByTimeAsync(5000);
      await rest;
      expect(left).toEqual([
        ["first", 5_000_000],
        ["second", 5_001_100],
        ["third", 5_002_200],
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("does not wait once 1100 ms have passed", async () => {
    const { geocoder, sleeps, tick } = setup();
    await geocoder.rateLimit();
    tick(1100);
    await geocoder.rateLimit();
    expect(sleeps).toEqual([]);
  });
});

describe("reverse", () => {
  it("asks with every digit and shares one cache entry among points equal to 4 decimals", async () => {
    const { geocoder, requests } = setup([{ body: { display_name: "Carrer de Pelai" } }]);
    expect(await geocoder.reverse({ latitude: 41.38741234, longitude: 2.16860001 })).toBe("Carrer de Pelai");
    expect(await geocoder.reverse({ latitude: 41.38738, longitude: 2.16864 })).toBe("Carrer de Pelai");
    expect(requests.map((request) => request.url)).toEqual([
      "https://geo.test/reverse?format=jsonv2&lat=41.38741234&lon=2.16860001",
    ]);
    expect(localStorage.getItem("quorvane.geocode.reverse:41.3874,2.1686")).not.toBeNull();
  });

  it.each([
    ["a failure status", { status: 500, body: { display_name: "X" } }],
    ["no name", { body: { error: "Unable to geocode" } }],
  ])("gives null for %s and caches nothing", async (_case, answer) => {
    const { geocoder } = setup([answer]);
    expect(await geocoder.reverse({ latitude: 1, longitude: 2 })).toBeNull();
    expect(localStorage.getItem("quorvane.geocode.reverse:1.0000,2.0000")).toBeNull();
  });
});

describe("the cache stays bounded", () => {
  const NOW = 10_000_000_000;
  const entry = (age: number, value: unknown = "A name") => JSON.stringify({ createdAt: NOW - age, value });
  const cacheKeys = () => Object.keys(localStorage).filter((key) => key.startsWith(GEOCODE_CACHE_PREFIX)).sort();

  it("at start drops entries older than seven days and unreadable ones, and nothing else", () => {
    localStorage.setItem(`${GEOCODE_CACHE_PREFIX}reverse:1.0000,1.0000`, entry(GEOCODE_CACHE_MAX_AGE_MS + 1));
    localStorage.setItem(`${GEOCODE_CACHE_PREFIX}reverse:2.0000,2.0000`, entry(GEOCODE_CACHE_MAX_AGE_MS));
    localStorage.setItem(`${GEOCODE_CACHE_PREFIX}search:broken`, "{not json");
    localStorage.setItem(`${GEOCODE_CACHE_PREFIX}search:no time`, JSON.stringify({ value: [] }));
    localStorage.setItem("quorvane.favorites.v1", "[]");
    setup([], { now: () => NOW });
    expect(cacheKeys()).toEqual([`${GEOCODE_CACHE_PREFIX}reverse:2.0000,2.0000`]);
    expect(localStorage.getItem("quorvane.favorites.v1")).toBe("[]");
  });

  it("a new answer replaces the oldest entries beyond the cap and expired ones", async () => {
    for (let index = 0; index < GEOCODE_CACHE_MAX_ENTRIES; index += 1) {
      localStorage.setItem(`${GEOCODE_CACHE_PREFIX}reverse:${index}`, entry(1000 + index));
    }
    const { geocoder } = setup([{ body: [PLACE] }], { now: () => NOW });
    await geocoder.search("Barcelona");
    const keys = cacheKeys();
    expect(keys).toHaveLength(GEOCODE_CACHE_MAX_ENTRIES);
    expect(keys).toContain(`${GEOCODE_CACHE_PREFIX}search:barcelona`);
    // The oldest entry was written longest ago: the one with the largest age.
    expect(keys).not.toContain(`${GEOCODE_CACHE_PREFIX}reverse:${GEOCODE_CACHE_MAX_ENTRIES - 1}`);
    expect(keys).toContain(`${GEOCODE_CACHE_PREFIX}reverse:0`);
  });

  it("a write a week later first drops what has expired meanwhile", async () => {
    let clock = NOW;
    localStorage.setItem(`${GEOCODE_CACHE_PREFIX}reverse:old`, entry(0));
    const { geocoder } = setup([{ body: { display_name: "Fresh" } }], { now: () => clock });
    expect(cacheKeys()).toEqual([`${GEOCODE_CACHE_PREFIX}reverse:old`]);
    clock += GEOCODE_CACHE_MAX_AGE_MS + 1;
    expect(await geocoder.reverse({ latitude: 3, longitude: 4 })).toBe("Fresh");
    expect(cacheKeys()).toEqual([`${GEOCODE_CACHE_PREFIX}reverse:3.0000,4.0000`]);
  });
});
