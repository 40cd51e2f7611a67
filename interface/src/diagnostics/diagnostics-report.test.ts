import { afterEach, describe, expect, it, vi } from "vitest";
import { deriveDeviceState } from "../device/device-state";
import type { StoreStatus } from "../device/types";
import type { ActivityEntry } from "../storage/records";
import { INITIAL_STATUS } from "../store/constants";
import { captureDownloads } from "../test/downloads";
import { activeStatus, device, report, status } from "../test/fixtures";
import {
  activityFileName,
  buildActivityExport,
  buildDiagnosticsReport,
  diagnosticsFileName,
} from "./diagnostics-report";
import { DOWNLOAD_URL_LIFETIME_MS, saveJsonFile } from "./save-json-file";

const NOW = new Date("2024-05-01T10:11:12.345Z");

function entries(count: number): ActivityEntry[] {
  return Array.from({ length: count }, (_, index) => ({
    level: index % 2 ? "error" : "info",
    title: `Event ${index}`,
    detail: `secret detail ${index}`,
    id: `id-${index}`,
    timestamp: new Date(Date.UTC(2024, 4, 1, 10, 0, 0, 0) - index * 1000).toISOString(),
  }));
}

describe("buildDiagnosticsReport", () => {
  it("carries the view, the report and the activity in the documented key order", () => {
    const view = deriveDeviceState(
      status({ phase: "error", tunnel: "error", technicalDetails: "Tunnel exited (code 2)." }),
      "2024-05-01T09:59:00.000Z",
      true,
    );
    const result = buildDiagnosticsReport(view, report(), entries(2), NOW);
    expect(Object.keys(result)).toEqual([
      "schemaVersion",
      "generatedAt",
      "readiness",
      "connection",
      "identity",
      "pairing",
      "trust",
      "lock",
      "developerMode",
      "developerImage",
      "tunnel",
      "dvt",
      "restore",
      "operation",
      "lastVerifiedAt",
      "dependencies",
      "platform",
      "runtime",
      "pymobiledevice3",
      "lastMessage",
      "lastTechnicalDetail",
      "activity",
    ]);
    expect(result).toEqual({
      schemaVersion: 1,
      generatedAt: "2024-05-01T10:11:12.345Z",
      readiness: "error",
      connection: "usb",
      identity: { model: "iPhone 15", iosVersion: "17.4.1", identifier: "000081\u2022\u2022\u2022\u2022\u2022\u20221234" },
      pairing: "paired",
      trust: "trusted",
      lock: "unlocked",
      developerMode: "enabled",
      developerImage: "mounted",
      tunnel: "error",
      dvt: "ready",
      restore: "notRequired",
      operation: "idle",
      lastVerifiedAt: "2024-05-01T09:59:00.000Z",
      dependencies: report().checks,
      platform: "Linux x86_64",
      runtime: "Quorvane-managed runtime",
      pymobiledevice3: "10.3.0",
      lastMessage: "Ready.",
      lastTechnicalDetail: "Tunnel exited (code 2).",
      activity: [
        { timestamp: "2024-05-01T10:00:00.000Z", level: "info", title: "Event 0" },
        { timestamp: "2024-05-01T09:59:59.000Z", level: "error", title: "Event 1" },
      ],
    });
  });

  it.each<[string, StoreStatus]>([
    ["the store's initial status", INITIAL_STATUS],
    ["a disconnected phone", status({ phase: "noDevice", device: null })],
  ])("without a device (%s) the identity is null and the connection disconnected", (_name, s) => {
    const result = buildDiagnosticsReport(deriveDeviceState(s, null, null), null, [], NOW);
    expect(result.identity).toBeNull();
    expect(result.connection).toBe("disconnected");
    expect(result.pairing).toBe("unknown");
    expect(result.lastVerifiedAt).toBeNull();
  });

  it("without an environment report has no dependencies, platform or backend version", () => {
    const result = buildDiagnosticsReport(deriveDeviceState(status(), null, null), null, [], NOW);
    expect(result.dependencies).toEqual([]);
    expect(result.platform).toBeNull();
    expect(result.pymobiledevice3).toBeNull();
    expect(result.lastTechnicalDetail).toBeNull();
  });

  it("keeps every key of a dependency check, the action included", () => {
    const checks = [
      { id: "appleDriver", label: "Apple USB driver", status: "warning" as const, detail: "Slow.", action: "Replug." },
    ];
    const result = buildDiagnosticsReport(deriveDeviceState(status(), null, false), { ...report(false), checks }, [], NOW);
    expect(result.dependencies).toEqual(checks);
  });

  it("never carries the device name, ids, the simulation, coordinates or activity details", () => {
    const s = activeStatus({ device: device({ name: "Alice's iPhone", id: "device-secret", productType: "iPhone15,4" }) });
    const text = JSON.stringify(buildDiagnosticsReport(deriveDeviceState(s, null, true), report(), entries(3), NOW));
    for (const secret of ["Alice's iPhone", "device-secret", "iPhone15,4", "secret detail", "42.39", "Test center", "id-0"]) {
      expect(text).not.toContain(secret);
    }
    expect(JSON.parse(text).restore).toBe("required");
  });

  it("keeps at most the 80 newest activity entries", () => {
    const result = buildDiagnosticsReport(deriveDeviceState(status(), null, true), report(), entries(95), NOW);
    expect(result.activity).toHaveLength(80);
    expect(result.activity[0].title).toBe("Event 0");
    expect(result.activity[79].title).toBe("Event 79");
  });
});

describe("buildActivityExport", () => {
  it("holds every entry, newest first, without ids or details", () => {
    const result = buildActivityExport(entries(3), NOW);
    expect(result).toEqual({
      schemaVersion: 1,
      generatedAt: "2024-05-01T10:11:12.345Z",
      entries: entries(3).map(({ timestamp, level, title }) => ({ timestamp, level, title })),
    });
    expect(Object.keys(result.entries[0])).toEqual(["timestamp", "level", "title"]);
  });
});

describe("export file names", () => {
  it.each([
    ["2024-05-01T10:11:12.345Z", "2024-05-01"],
    // 23:30 in a zone two hours behind UTC is already the next day in UTC.
    ["2024-05-01T23:30:00-02:00", "2024-05-02"],
    ["2024-12-31T23:59:59.999Z", "2024-12-31"],
    ["2025-01-01T00:00:00.000+01:00", "2024-12-31"],
  ])("at %s the date is %s", (time, date) => {
    expect(diagnosticsFileName(new Date(time))).toBe(`Quorvane-diagnostics-${date}.json`);
    expect(activityFileName(new Date(time))).toBe(`Quorvane-activity-${date}.json`);
  });
});

describe("saveJsonFile", () => {
  afterEach(() => {
    // Gives up what a test left, so that the next one starts without pending addresses.
    window.dispatchEvent(new Event("pagehide"));
    document.body.innerHTML = "";
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("downloads the value as two-space JSON under the name, without adding the link to the page", async () => {
    const capture = captureDownloads();
    saveJsonFile({ b: 1, a: [true, null] }, "Quorvane-activity-2024-05-01.json");
    const [download] = await capture.downloads();
    expect(download).toEqual({
      fileName: "Quorvane-activity-2024-05-01.json",
      type: "application/json",
      text: '{\n  "b": 1,\n  "a": [\n    true,\n    null\n  ]\n}',
      attached: false,
    });
    expect(document.querySelector("a")).toBeNull();
  });

  const hide = (state: string) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    document.dispatchEvent(new Event("visibilitychange"));
  };

  it.each([
    ["a minute has passed", () => vi.advanceTimersByTime(DOWNLOAD_URL_LIFETIME_MS)],
    ["the page is left", () => window.dispatchEvent(new Event("pagehide"))],
    ["the page is hidden", () => hide("hidden")],
  ])("keeps the file's address for a download that starts late, and gives it up once %s", (_when, end) => {
    vi.useFakeTimers();
    const capture = captureDownloads();
    saveJsonFile({ n: 1 }, "first.json");
    saveJsonFile({ n: 2 }, "second.json");
    vi.advanceTimersByTime(DOWNLOAD_URL_LIFETIME_MS - 1);
    hide("visible");
    expect(capture.revoked).toEqual([]);
    end();
    expect(capture.revoked).toEqual(["blob:quorvane/1", "blob:quorvane/2"]);
    // Given up once: later ends change nothing.
    vi.advanceTimersByTime(DOWNLOAD_URL_LIFETIME_MS);
    window.dispatchEvent(new Event("pagehide"));
    expect(capture.revoked).toHaveLength(2);
    hide("visible");
  });
});
