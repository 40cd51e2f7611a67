import { describe, expect, it } from "vitest";
import { formatCoordinates, parseCoordinateInputs, parseCoordinatePair, validateCoordinates } from "./coordinates";
import { toErrorMessage } from "./device-client";
import { formatElapsed } from "./elapsed";
import { isBackendBusyPhase, isBusyPhase, type DevicePhase } from "./types";

const NUMERIC = "Enter numeric latitude and longitude values.";
const LATITUDE = "Latitude must be between \u221290 and 90.";
const LONGITUDE = "Longitude must be between \u2212180 and 180.";

describe("validateCoordinates", () => {
  it.each([
    [90, 0, null],
    [-90, -180, null],
    [0, 180, null],
    [90.5, 0, LATITUDE],
    [-90.01, 0, LATITUDE],
    [0, 180.5, LONGITUDE],
    [Number.NaN, 0, NUMERIC],
    [0, Number.POSITIVE_INFINITY, NUMERIC],
    [95, Number.NaN, NUMERIC],
  ])("(%d, %d) gives %s", (latitude, longitude, expected) => {
    expect(validateCoordinates({ latitude, longitude })).toBe(expected);
  });

  it("an empty latitude field is not numeric", () => {
    expect(validateCoordinates(parseCoordinateInputs("  ", "2"))).toBe(NUMERIC);
  });
});

describe("parseCoordinateInputs", () => {
  it.each([
    [" 41.5 ", "2", { latitude: 41.5, longitude: 2 }],
    ["", "2", { latitude: Number.NaN, longitude: 2 }],
    ["abc", "-3.25", { latitude: Number.NaN, longitude: -3.25 }],
  ])("(%j, %j)", (latitude, longitude, expected) => {
    expect(parseCoordinateInputs(latitude, longitude)).toEqual(expected);
  });
});

describe("parseCoordinatePair", () => {
  it.each([
    ["41.3874, 2.1686", { latitude: 41.3874, longitude: 2.1686 }],
    ["(41.3874; 2.1686)", { latitude: 41.3874, longitude: 2.1686 }],
    ["41.3874 2.1686", { latitude: 41.3874, longitude: 2.1686 }],
    ["  -33.9,151  ", { latitude: -33.9, longitude: 151 }],
    ["90, -180", { latitude: 90, longitude: -180 }],
    ["+41.3874, 2.1686", null],
    ["41.3874,, 2.1686", null],
    [".5, 2", null],
    ["5., 2", null],
    ["1e3, 2", null],
    ["91, 0", null],
    ["41.3874", null],
    ["41.3874, 2.1686, 3", null],
    ["", null],
  ])("%j", (text, expected) => {
    expect(parseCoordinatePair(text)).toEqual(expected);
  });
});

describe("formatCoordinates", () => {
  it.each([
    [undefined, "1.50000, -2.25000"],
    [2, "1.50, -2.25"],
    [0, "2, -2"],
  ])("with %s decimals", (decimals, expected) => {
    expect(formatCoordinates({ latitude: 1.5, longitude: -2.25 }, decimals)).toBe(expected);
  });
});

describe("formatElapsed", () => {
  const start = Date.parse("2024-05-01T10:00:00Z");
  it.each([
    [-5000, "00:00"],
    [0, "00:00"],
    [423_000, "07:03"],
    [3_599_000, "59:59"],
    [3_600_000, "1h 0m"],
    [3_900_000, "1h 5m"],
    [90_000_000, "25h 0m"],
  ])("after %d ms gives %s", (elapsed, expected) => {
    expect(formatElapsed("2024-05-01T10:00:00Z", start + elapsed)).toBe(expected);
  });
});

describe("toErrorMessage", () => {
  it.each([
    ["plain text", "Device is locked.", "Device is locked."],
    ["an error object", new Error("Boom"), "Boom"],
    ["a number", 42, "An unexpected error occurred."],
    ["an empty object", {}, "An unexpected error occurred."],
    ["nothing", undefined, "An unexpected error occurred."],
  ])("of %s", (_name, reason, expected) => {
    expect(toErrorMessage(reason)).toBe(expected);
  });
});

describe("busy phases", () => {
  it.each<[DevicePhase, boolean, boolean]>([
    ["noDevice", false, false],
    ["deviceDetected", false, true],
    ["preparingDeveloperServices", true, true],
    ["startingTunnel", true, true],
    ["applyingLocation", true, true],
    ["restoringRealLocation", true, true],
    ["ready", false, false],
    ["locationActive", false, false],
    ["error", false, false],
  ])("%s: operation busy %s, backend busy %s", (phase, busy, backendBusy) => {
    expect(isBusyPhase(phase)).toBe(busy);
    expect(isBackendBusyPhase(phase)).toBe(backendBusy);
  });
});
