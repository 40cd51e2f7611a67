import { describe, expect, it } from "vitest";
import { greatCircleMeters, offsetByMeters } from "./earth";

// The mean earth radius.
const R = 6371008.8;
const QUARTER = (Math.PI / 2) * R;

describe("greatCircleMeters", () => {
  it.each<[string, [number, number], [number, number], number]>([
    // name, from (lat, lon), to (lat, lon), metres
    ["the same point", [10, 10], [10, 10], 0],
    ["one degree of longitude on the equator", [0, 0], [0, 1], (Math.PI / 180) * R],
    ["one degree of latitude on a meridian", [45, 7], [46, 7], (Math.PI / 180) * R],
    ["one degree across the antimeridian", [0, 179.5], [0, -179.5], (Math.PI / 180) * R],
    ["the equator to a pole", [0, 30], [90, 0], QUARTER],
    ["a quarter of the equator", [0, 0], [0, 90], QUARTER],
    ["two points on a pole, whatever their longitudes", [90, 0], [90, 120], 0],
    ["antipodes", [40, -3], [-40, 177], Math.PI * R],
    ["pole to pole", [90, 0], [-90, 0], Math.PI * R],
  ])("%s", (_name, [lat1, lon1], [lat2, lon2], meters) => {
    const a = { latitude: lat1, longitude: lon1 };
    const b = { latitude: lat2, longitude: lon2 };
    // Within half a metre: the formula loses some precision for points nearly opposite each other.
    expect(greatCircleMeters(a, b)).toBeCloseTo(meters, 0);
    expect(greatCircleMeters(b, a)).toBeCloseTo(meters, 0);
  });
});

describe("offsetByMeters", () => {
  it.each<[string, number, number, number]>([
    // name, latitude, metres north, metres east
    ["north on the equator", 0, 1000, 0],
    ["east on the equator", 0, 0, 1000],
    ["east at 60\u00b0, where a degree of longitude is half as long", 60, 0, 1000],
    ["south-west in the southern hemisphere", -33.9, -600, -800],
  ])("%s lands that far away", (_name, latitude, north, east) => {
    const origin = { latitude, longitude: 18.4 };
    const point = offsetByMeters(origin, north, east);
    expect(greatCircleMeters(origin, point)).toBeCloseTo(Math.hypot(north, east), 1);
    expect(Math.sign(point.latitude - origin.latitude)).toBe(Math.sign(north));
    expect(Math.sign(point.longitude - origin.longitude)).toBe(Math.sign(east));
  });

  it.each([90, -90])("stays finite at latitude %d", (latitude) => {
    const point = offsetByMeters({ latitude, longitude: 0 }, 0, 2);
    expect(Number.isFinite(point.longitude)).toBe(true);
    expect(point.latitude).toBe(latitude);
  });
});
