import { describe, expect, it } from "vitest";
import type { KovRoutePlan } from "../device/types";
import { routePath, routePlan } from "../test/fixtures";
import { formatKph, formatRouteDistance, formatTravelDuration, rangePosition, roadLimitCoverage, toKph } from "./route-format";
import { defaultRouteSpeeds } from "./travel-profiles";

describe("speeds", () => {
  it.each([
    [1.25, 4.5, "4.5"],
    [5.5556, 20, "20"],
    [16.6667, 60, "60"],
    [0.8333, 3, "3"],
  ])("%d m/s reads %d km/h, written %s", (mps, kph, text) => {
    expect(toKph(mps)).toBe(kph);
    expect(formatKph(toKph(mps))).toBe(text);
  });

  it("places slider thumbs along the track", () => {
    expect(rangePosition(3, 2, 8)).toBe("16.667%");
    expect(rangePosition(8, 2, 8)).toBe("100.000%");
  });
});

describe("route summary", () => {
  it.each([
    [9999, "10.0 km"],
    [10000, "10 km"],
    [1234, "1.2 km"],
  ])("%d m reads %s", (meters, text) => {
    expect(formatRouteDistance(meters)).toBe(text);
  });

  it.each([
    [20, [], "1 min"],
    [5400, [], "1 hr 30 min"],
    [1800, [600, 0], "40 min"],
    [3570, [], "1 hr 0 min"],
  ])("%d s moving plus stays %j reads %s", (seconds, dwell, text) => {
    expect(formatTravelDuration(seconds, dwell)).toBe(text);
  });
});

describe("roadLimitCoverage", () => {
  function plan(known: boolean[], overrides: Partial<KovRoutePlan> = {}): KovRoutePlan {
    const path = routePath(known.length, { roadSpeedMetersPerSecond: 10 }).map((point, i) => ({
      ...point,
      speedLimitKnown: known[i],
    }));
    return routePlan({
      profile: "driving",
      ...defaultRouteSpeeds("driving"),
      speedSource: "roadLimits",
      path,
      totalDistanceMeters: (known.length - 1) * 100,
      ...overrides,
    });
  }

  it.each([
    [[true, true, true], "100% posted limits \u00b7 0% estimated"],
    [[true, false, false], "50% posted limits \u00b7 50% estimated"],
    [[false, true, true, false], "67% posted limits \u00b7 33% estimated"],
  ])("segments %j read %s", (known, text) => {
    expect(roadLimitCoverage(plan(known))).toBe(text);
  });

  it("is absent for custom pacing, short paths and empty totals", () => {
    expect(roadLimitCoverage(plan([true, true], { speedSource: "custom" }))).toBeNull();
    expect(roadLimitCoverage(plan([true]))).toBeNull();
    expect(roadLimitCoverage(plan([true, true], { totalDistanceMeters: 0 }))).toBeNull();
    expect(roadLimitCoverage(null)).toBeNull();
  });
});

describe("defaultRouteSpeeds", () => {
  it.each([
    ["walking", 1.25, 0.8333, 1.6667],
    ["cycling", 4.7222, 2.7778, 6.6667],
    ["driving", 11.1111, 5.5556, 16.6667],
  ] as const)("%s paces at %d m/s within %d to %d", (profile, fixed, min, max) => {
    const speeds = defaultRouteSpeeds(profile);
    expect(speeds).toMatchObject({ speedSource: "custom", variableSpeed: true, trafficStops: true });
    expect(speeds.fixedSpeedMetersPerSecond).toBeCloseTo(fixed, 4);
    expect(speeds.minSpeedMetersPerSecond).toBeCloseTo(min, 4);
    expect(speeds.maxSpeedMetersPerSecond).toBeCloseTo(max, 4);
  });
});
