import { describe, expect, it } from "vitest";
import type { DeviceInfo, StoreStatus } from "../device/types";
import { activeStatus, device, noDeviceStatus, simulation, status } from "../test/fixtures";
import { isPlaceholderValue, mergeDeviceIdentity, mergeStatus, sameData, sameStatus } from "./status-merge";

describe("mergeStatus: the restore requirement", () => {
  const previous = activeStatus();
  const cleared = status({ phase: "ready", restoreRequired: false, simulation: null });
  const clearedWithError = status({ phase: "error", restoreRequired: false, simulation: null });

  it.each<[string, StoreStatus, boolean, boolean, boolean]>([
    // name, next status, from a stop or reset, restore kept, previous simulation kept
    ["an event or poll result in phase ready", cleared, false, true, true],
    ["a stop or reset result in phase ready", cleared, true, false, false],
    ["a stop or reset result in phase error", clearedWithError, true, true, true],
    ["any other result in phase error", clearedWithError, false, true, true],
  ])("%s", (_name, next, fromStopOrReset, restoreKept, simulationKept) => {
    const merged = mergeStatus(previous, next, fromStopOrReset);
    expect(merged.restoreRequired).toBe(restoreKept);
    expect(merged.simulation).toBe(simulationKept ? previous.simulation : null);
    expect(merged.phase).toBe(next.phase);
  });

  it("a kept restore takes the next simulation when it has one", () => {
    const next = status({ phase: "locationActive", simulation: simulation({ updateCount: 9 }) });
    expect(mergeStatus(previous, next).simulation?.updateCount).toBe(9);
  });

  it("without a restore to keep, a status without simulation removes it", () => {
    const running = status({ phase: "locationActive", simulation: simulation() });
    expect(mergeStatus(running, status()).simulation).toBeNull();
  });

  it("a status that sets the requirement sets it", () => {
    expect(mergeStatus(status(), activeStatus()).restoreRequired).toBe(true);
  });

  it("fields of the next status replace the previous ones, optional ones included", () => {
    const previousError: StoreStatus = { ...status({ phase: "error", technicalDetails: "x" }), recoverable: true };
    const merged = mergeStatus(previousError, status({ message: "Fine" }));
    expect(merged.technicalDetails).toBeUndefined();
    expect(merged.recoverable).toBeUndefined();
    expect(merged.message).toBe("Fine");
  });
});

describe("mergeStatus: a running simulation's route and centre", () => {
  const route = [
    { latitude: 41, longitude: 2, distanceMeters: 0 },
    { latitude: 41.01, longitude: 2, distanceMeters: 1112 },
  ];
  const running = (overrides: Parameters<typeof simulation>[0]) =>
    activeStatus({ simulation: simulation({ mode: "kovRoute", route: route.map((p) => ({ ...p })), ...overrides }) });

  it("keeps the previous route and centre when a status only moves the position", () => {
    const previous = running({ latitude: 41.001 });
    const merged = mergeStatus(previous, running({ latitude: 41.002, updateCount: 9 }));
    expect(merged.simulation?.route).toBe(previous.simulation?.route);
    expect(merged.simulation?.center).toBe(previous.simulation?.center);
    expect(merged.simulation).toMatchObject({ latitude: 41.002, updateCount: 9 });
  });

  it.each([
    ["route", { route: route.slice(0, 1) }],
    ["centre", { center: { latitude: 1, longitude: 2 } }],
  ] as const)("takes a new %s", (field, change) => {
    const previous = running({});
    const next = running(change);
    const merged = mergeStatus(previous, next);
    const key = field === "route" ? "route" : "center";
    expect(merged.simulation?.[key]).toBe(next.simulation?.[key]);
  });
});

describe("mergeStatus: the device", () => {
  it("an error without a device keeps the previous device", () => {
    expect(mergeStatus(status(), status({ phase: "error", device: null })).device).toEqual(device());
  });

  it("phase noDevice without a device removes it", () => {
    expect(mergeStatus(status(), noDeviceStatus()).device).toBeNull();
  });
});

describe("mergeDeviceIdentity", () => {
  const known = device();
  const provisional = (overrides: Partial<DeviceInfo> = {}) =>
    device({
      id: "device-2",
      name: "Connected iPhone",
      model: "iPhone",
      productType: "Unknown",
      iosVersion: "Unknown",
      paired: false,
      ...overrides,
    });

  it("the same phone re-read with placeholders keeps its known identity", () => {
    const merged = mergeDeviceIdentity(known, provisional());
    expect(merged).toMatchObject({
      id: "device-2",
      name: known.name,
      model: known.model,
      productType: known.productType,
      iosVersion: known.iosVersion,
      paired: false,
    });
  });

  it.each([
    ["CONNECTED IPHONE", " iphone ", "UNKNOWN", "unknown"],
    ["unknown", "Unknown", " unknown", "UnKnOwN"],
    ["", "", "", ""],
  ])("placeholders in any letter case (%j, %j, %j, %j)", (name, model, productType, iosVersion) => {
    const merged = mergeDeviceIdentity(known, provisional({ name, model, productType, iosVersion }));
    expect([merged?.name, merged?.model, merged?.productType, merged?.iosVersion]).toEqual([
      known.name,
      known.model,
      known.productType,
      known.iosVersion,
    ]);
  });

  it("a product type of iPhone is not a placeholder for that field", () => {
    expect(mergeDeviceIdentity(known, provisional({ productType: "iPhone" }))?.productType).toBe("iPhone");
  });

  it("another phone replaces the identity", () => {
    const other = provisional({ maskedUdid: "00008f\u2022\u2022\u2022\u2022\u2022\u2022ffff" });
    expect(mergeDeviceIdentity(known, other)).toEqual(other);
  });

  it("the same id counts as the same phone even without a masked identifier", () => {
    const merged = mergeDeviceIdentity(device({ maskedUdid: "" }), provisional({ id: known.id, maskedUdid: "" }));
    expect(merged?.name).toBe(known.name);
  });

  it("empty masked identifiers do not make two phones the same", () => {
    const next = provisional({ maskedUdid: "" });
    expect(mergeDeviceIdentity(device({ maskedUdid: "" }), next)).toEqual(next);
  });

  it("a placeholder does not replace a placeholder", () => {
    const previous = provisional({ name: "Connected iPhone" });
    expect(mergeDeviceIdentity(previous, provisional({ name: "iPhone" }))?.name).toBe("iPhone");
  });

  it("is applied by mergeStatus", () => {
    expect(mergeStatus(status(), status({ phase: "deviceDetected", device: provisional() })).device?.name).toBe(
      known.name,
    );
  });

  it.each([
    ["name", "Connected iPhone", true],
    ["model", "iphone", true],
    ["productType", "iphone", false],
    ["iosVersion", " ", true],
    ["iosVersion", "17.0", false],
  ] as const)("%s %j is a placeholder: %s", (field, value, expected) => {
    expect(isPlaceholderValue(field, value)).toBe(expected);
  });
});

describe("sameData", () => {
  it.each<[string, unknown, unknown, boolean]>([
    ["two equal statuses made apart", activeStatus(), activeStatus(), true],
    ["a field changed deep inside", activeStatus(), activeStatus({ simulation: simulation({ paused: true }) }), false],
    ["a device against none", status(), status({ device: null }), false],
    ["a field left out against one undefined", { a: 1 }, { a: 1, b: undefined }, true],
    ["a field left out against one null", { a: 1 }, { a: 1, b: null }, false],
    ["different keys of the same count", { a: 1 }, { b: 1 }, false],
    ["an array against an object", [1], { 0: 1 }, false],
    ["arrays of different lengths", [1, 2], [1], false],
    ["NaN against NaN", Number.NaN, Number.NaN, true],
    ["a number against its text", 1, "1", false],
  ])("%s: %s", (_name, a, b, same) => {
    expect(sameData(a, b)).toBe(same);
    expect(sameData(b, a)).toBe(same);
  });

  it("sameStatus passes over the device's id, which is new at every check", () => {
    const named = (id: string, name = "Test iPhone") => status({ device: device({ id, name }) });
    expect(sameStatus(named("a"), named("b"))).toBe(true);
    expect(sameStatus(named("a"), named("b", "Other iPhone"))).toBe(false);
    expect(sameStatus(status({ device: null }), status({ device: null }))).toBe(true);
  });
});
