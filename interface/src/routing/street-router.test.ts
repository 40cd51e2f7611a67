import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RoutePoint } from "../device/types";
import {
  ROUTER_TEXTS,
  calculateStreetRoute,
  decodePolyline6,
  estimateTravelSeconds,
  scaleLegPath,
  type LocatedStop,
} from "./street-router";
import { defaultRouteSpeeds, type RouteSpeedSettings } from "./travel-profiles";

/** Encodes points as a six-decimal polyline, for building service answers. */
function encode(points: [number, number][]): string {
  let text = "";
  let previous = [0, 0];
  const value = (delta: number) => {
    let v = delta < 0 ? ~(delta << 1) : delta << 1;
    while (v >= 0x20) {
      text += String.fromCharCode((0x20 | (v & 0x1f)) + 63);
      v >>>= 5;
    }
    text += String.fromCharCode(v + 63);
  };
  for (const [lat, lon] of points) {
    const next = [Math.round(lat * 1e6), Math.round(lon * 1e6)];
    value(next[0] - previous[0]);
    value(next[1] - previous[1]);
    previous = next;
  }
  return text;
}

function leg(points: [number, number][], lengthKm: number) {
  return { summary: { length: lengthKm }, shape: encode(points) };
}

function stop(id: string, latitude: number, longitude: number, dwellSeconds = 0): LocatedStop {
  return { id, label: `Stop ${id}`, latitude, longitude, dwellSeconds };
}

interface Reply {
  status?: number;
  body?: unknown;
}

let replies: Reply[];
let requests: { url: string; init: RequestInit }[];

beforeEach(() => {
  replies = [];
  requests = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      const reply = replies.shift();
      if (!reply) throw new TypeError("Load failed");
      const status = reply.status ?? 200;
      return { ok: status >= 200 && status < 300, status, json: async () => reply.body } as Response;
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const WALK = defaultRouteSpeeds("walking");
const CAR = defaultRouteSpeeds("driving");
const ROAD: RouteSpeedSettings = { ...CAR, speedSource: "roadLimits" };
const A = stop("a", 41.38, 2.17, 60);
const B = stop("b", 41.39, 2.18, 0);
const C = stop("c", 41.4, 2.19, 30);

describe("decodePolyline6", () => {
  it("decodes the format's example at six decimals", () => {
    expect(decodePolyline6("_p~iF~ps|U_ulLnnqC_mqNvxq`@")).toEqual([
      { latitude: 3.85, longitude: -12.02 },
      { latitude: 4.07, longitude: -12.095 },
      { latitude: 4.3252, longitude: -12.6453 },
    ]);
    expect(decodePolyline6("")).toEqual([]);
  });

  it.each([
    ["a value cut short", "_p~iF~ps|"],
    ["a latitude without its longitude", "_p~iF~ps|U_ulL"],
  ])("fails on %s", (_case, text) => {
    expect(() => decodePolyline6(text)).toThrow(ROUTER_TEXTS.invalidGeometry);
  });
});

describe("geometry", () => {
  it("spreads a leg over its length in proportion to its geometry", () => {
    const points = scaleLegPath(
      encode([
        [0, 0],
        [0, 0.001],
        [0, 0.003],
      ]),
      500,
      900,
    );
    expect(points.map((p) => p.distanceMeters)).toEqual([500, expect.closeTo(800, 6), 1400]);
  });

  it("puts every point of a leg whose points coincide at its start", () => {
    const points = scaleLegPath(
      encode([
        [1, 1],
        [1, 1],
        [1, 1],
      ]),
      250,
      100,
    );
    expect(points.map((p) => p.distanceMeters)).toEqual([250, 250, 250]);
  });

  it("refuses a leg of one point", () => {
    expect(() => scaleLegPath(encode([[1, 1]]), 0, 100)).toThrow(ROUTER_TEXTS.unusable);
  });
});

describe("calculateStreetRoute", () => {
  it("asks the routing service for the profile's costing with every stop as a break", async () => {
    replies.push({ body: { trip: { legs: [leg([[41.38, 2.17], [41.39, 2.18]], 1.2)] } } });
    await calculateStreetRoute([A, B], "cycling", defaultRouteSpeeds("cycling"));
    expect(requests).toHaveLength(1);
    expect(requests[0].url).toBe("https://valhalla1.openstreetmap.de/route");
    expect(requests[0].init.method).toBe("POST");
    expect(requests[0].init.headers).toEqual({
      "Content-Type": "application/json",
      "X-Client-Id": "app.quorvane.desktop",
    });
    expect(requests[0].init.body).toBe(
      '{"locations":[{"lat":41.38,"lon":2.17,"type":"break"},{"lat":41.39,"lon":2.18,"type":"break"}],' +
        '"costing":"bicycle","units":"kilometers","directions_options":{"units":"kilometers"}}',
    );
  });

  it("builds the plan of a two-stop route", async () => {
    replies.push({ body: { trip: { legs: [leg([[41.38, 2.17], [41.385, 2.175], [41.39, 2.18]], 1.5)] } } });
    const plan = await calculateStreetRoute([A, B], "walking", WALK);
    expect(Object.keys(plan)).toEqual([
      "profile",
      "speedSource",
      "fixedSpeedMetersPerSecond",
      "minSpeedMetersPerSecond",
      "maxSpeedMetersPerSecond",
      "variableSpeed",
      "trafficStops",
      "stops",
      "path",
      "totalDistanceMeters",
      "estimatedTravelSeconds",
      "calculatedAt",
    ]);
    expect(plan.totalDistanceMeters).toBe(1500);
    expect(plan.path[0].distanceMeters).toBe(0);
    expect(plan.path.at(-1)?.distanceMeters).toBe(1500);
    expect(plan.stops).toEqual([
      { id: "a", label: "Stop a", latitude: 41.38, longitude: 2.17, dwellSeconds: 60, routeDistanceMeters: 0 },
      { id: "b", label: "Stop b", latitude: 41.39, longitude: 2.18, dwellSeconds: 0, routeDistanceMeters: 1500 },
    ]);
    // Variable pace: the middle of 3 to 6 km/h.
    expect(plan.estimatedTravelSeconds).toBeCloseTo(1500 / (4.5 / 3.6), 9);
    expect(plan.calculatedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(plan.path[0]).not.toHaveProperty("roadSpeedMetersPerSecond");
  });

  it("joins three stops, dropping each later leg's first point", async () => {
    replies.push({
      body: {
        trip: {
          legs: [
            leg([[41.38, 2.17], [41.385, 2.175], [41.39, 2.18]], 1),
            leg([[41.39, 2.18], [41.4, 2.19]], 2),
          ],
        },
      },
    });
    const plan = await calculateStreetRoute([A, B, C], "walking", { ...WALK, variableSpeed: false });
    expect(plan.path).toHaveLength(4);
    expect(plan.stops.map((s) => s.routeDistanceMeters)).toEqual([0, 1000, 3000]);
    const distances = plan.path.map((p) => p.distanceMeters);
    expect(distances).toEqual([...distances].sort((x, y) => x - y));
    expect(plan.estimatedTravelSeconds).toBeCloseTo(3000 / WALK.fixedSpeedMetersPerSecond, 9);
  });

  it("calculates a route back to its start like any other", async () => {
    replies.push({
      body: { trip: { legs: [leg([[41.38, 2.17], [41.39, 2.18]], 1), leg([[41.39, 2.18], [41.38, 2.17]], 1)] } },
    });
    const plan = await calculateStreetRoute([A, B, { ...A, id: "a2" }], "walking", WALK);
    expect(plan.totalDistanceMeters).toBe(2000);
  });

  it("starts the next leg after a leg whose points coincide", async () => {
    replies.push({
      body: { trip: { legs: [leg([[41.38, 2.17], [41.38, 2.17]], 0.4), leg([[41.38, 2.17], [41.39, 2.18]], 1)] } },
    });
    const plan = await calculateStreetRoute([A, { ...A, id: "same" }, B], "walking", WALK);
    expect(plan.path.map((p) => p.distanceMeters)).toEqual([0, 0, 1400]);
  });

  it("rounds and bounds the stays", async () => {
    replies.push({ body: { trip: { legs: [leg([[41.38, 2.17], [41.39, 2.18]], 1), leg([[41.39, 2.18], [41.4, 2.19]], 1)] } } });
    const plan = await calculateStreetRoute(
      [stop("a", 41.38, 2.17, 2.5), stop("b", 41.39, 2.18, -4), stop("c", 41.4, 2.19, 90000)],
      "walking",
      WALK,
    );
    expect(plan.stops.map((s) => s.dwellSeconds)).toEqual([3, 0, 86400]);
  });

  it.each([
    ["a path of exactly 5000 points", 5000, null],
    ["a path of 5001 points", 5001, ROUTER_TEXTS.tooDetailed],
  ])("with %s", async (_case, count, failure) => {
    const points = Array.from({ length: count }, (_, i): [number, number] => [41 + i * 1e-5, 2]);
    replies.push({ body: { trip: { legs: [leg(points, 5)] } } });
    const calculation = calculateStreetRoute([A, B], "walking", WALK);
    if (failure) await expect(calculation).rejects.toThrow(failure);
    else expect((await calculation).path).toHaveLength(5000);
  });

  const twoPoints: [number, number][] = [
    [41.38, 2.17],
    [41.39, 2.18],
  ];
  it.each([
    ["one stop", [A], [], ROUTER_TEXTS.stopCount],
    ["26 stops", Array.from({ length: 26 }, () => A), [], ROUTER_TEXTS.stopCount],
    ["a failure status", [A, B], [{ status: 502, body: {} }], ROUTER_TEXTS.unavailable],
    ["no trip", [A, B], [{ body: { error: "No path" } }], ROUTER_TEXTS.missingLegs],
    ["2 legs for 4 stops", [A, B, C, A], [{ body: { trip: { legs: [leg(twoPoints, 1), leg(twoPoints, 1)] } } }], ROUTER_TEXTS.missingLegs],
    ["a leg without shape", [A, B], [{ body: { trip: { legs: [{ summary: { length: 1 } }] } } }], ROUTER_TEXTS.unusable],
    ["a leg of length 0", [A, B], [{ body: { trip: { legs: [leg(twoPoints, 0)] } } }], ROUTER_TEXTS.unusable],
    ["a leg length that is no number", [A, B], [{ body: { trip: { legs: [{ ...leg(twoPoints, 1), summary: { length: "far" } }] } } }], ROUTER_TEXTS.unusable],
    ["a broken shape", [A, B], [{ body: { trip: { legs: [{ summary: { length: 1 }, shape: "_p~iF~ps|" }] } } }], ROUTER_TEXTS.invalidGeometry],
    ["a request that fails", [A, B], [], "Load failed"],
  ])("fails on %s", async (_case, stops, answers, message) => {
    replies.push(...(answers as Reply[]));
    await expect(calculateStreetRoute(stops as LocatedStop[], "walking", WALK)).rejects.toThrow(message);
  });

  it("refuses road limits for a profile other than driving after asking for the route", async () => {
    replies.push({ body: { trip: { legs: [leg(twoPoints, 1)] } } });
    await expect(calculateStreetRoute([A, B], "cycling", { ...WALK, speedSource: "roadLimits" })).rejects.toThrow(
      ROUTER_TEXTS.roadLimitsCarOnly,
    );
    expect(requests.map((r) => r.url)).toEqual(["https://valhalla1.openstreetmap.de/route"]);
  });
});

describe("road limits", () => {
  const path3: [number, number][] = [
    [41.38, 2.17],
    [41.385, 2.175],
    [41.39, 2.18],
  ];

  function roadRoute(speed: unknown, speedLimit: unknown, status = 200) {
    replies.push({ body: { trip: { legs: [leg(path3, 2)] } } });
    replies.push({ status, body: { shape_attributes: { speed, speed_limit: speedLimit } } });
    return calculateStreetRoute([A, B], "driving", ROAD);
  }

  it("asks for the speeds along the whole path", async () => {
    await roadRoute([50, 50], [50, 50]);
    expect(requests[1].url).toBe("https://valhalla1.openstreetmap.de/trace_attributes");
    expect(JSON.parse(String(requests[1].init.body))).toEqual({
      shape: [
        { lat: 41.38, lon: 2.17 },
        { lat: 41.385, lon: 2.175 },
        { lat: 41.39, lon: 2.18 },
      ],
      shape_match: "edge_walk",
      costing: "auto",
      units: "kilometers",
      filters: { action: "include", attributes: ["shape_attributes.speed", "shape_attributes.speed_limit"] },
    });
  });

  it("takes usable posted limits, else the estimated speed, and repeats the last segment at the end", async () => {
    const plan = await roadRoute([36, 72], [216, 0]);
    expect(plan.path.map((p: RoutePoint) => [p.roadSpeedMetersPerSecond, p.speedLimitKnown])).toEqual([
      [60, true],
      [20, false],
      [20, false],
    ]);
    const [p0, p1, p2] = plan.path;
    expect(plan.estimatedTravelSeconds).toBeCloseTo(
      (p1.distanceMeters - p0.distanceMeters) / 60 + (p2.distanceMeters - p1.distanceMeters) / 20,
      9,
    );
  });

  it("falls back to the estimate for a limit above 216 km/h", async () => {
    const plan = await roadRoute([90, 90], [217, "50"]);
    expect(plan.path[0]).toMatchObject({ roadSpeedMetersPerSecond: 25, speedLimitKnown: false });
  });

  it.each([
    ["a failure status", [50, 50], [50, 50], 500, ROUTER_TEXTS.roadLimitsUnavailable],
    ["too few speeds", [50], [50, 50], 200, ROUTER_TEXTS.roadLimitsIncomplete],
    ["missing limits", [50, 50], undefined, 200, ROUTER_TEXTS.roadLimitsIncomplete],
    ["a segment with neither usable", [50, 0], [50, null], 200, ROUTER_TEXTS.roadLimitsIncomplete],
  ])("fails on %s", async (_case, speed, limit, status, message) => {
    await expect(roadRoute(speed, limit, status)).rejects.toThrow(message);
  });

  it("refuses to time a point without road speed", () => {
    expect(() =>
      estimateTravelSeconds([
        { latitude: 0, longitude: 0, distanceMeters: 0, roadSpeedMetersPerSecond: 0 },
        { latitude: 0, longitude: 1, distanceMeters: 10 },
      ]),
    ).toThrow(ROUTER_TEXTS.roadLimitsIncomplete);
  });
});
