import { describe, expect, it } from "vitest";
import { FakeShell } from "../test/fake-shell";
import { status } from "../test/fixtures";
import {
  NativeDeviceClient,
  PREVIEW_UNAVAILABLE,
  PreviewDeviceClient,
  previewEnvironmentReport,
  previewStatus,
  type DeviceClient,
} from "./device-client";
import type { SimulationRequest } from "./types";

const request: SimulationRequest = {
  target: { latitude: 1, longitude: 2, label: "A" },
  config: {
    mode: "fixed",
    radiusMeters: 2,
    intervalSeconds: 20,
    speedMetersPerSecond: 0.05,
    seed: null,
    kovRoute: null,
  },
};

type Call = (client: DeviceClient) => Promise<unknown>;

const operations: [string, Call, string, Record<string, unknown>][] = [
  ["environment", (c) => c.environment(), "environment_report", {}],
  ["refresh", (c) => c.refresh(), "refresh_device", {}],
  ["prepare", (c) => c.prepare(), "prepare_device", {}],
  ["startSimulation", (c) => c.startSimulation(request), "start_simulation", { request }],
  ["pauseSimulation", (c) => c.pauseSimulation(), "pause_simulation", {}],
  ["resumeSimulation", (c) => c.resumeSimulation(), "resume_simulation", {}],
  ["stopSimulation", (c) => c.stopSimulation(), "stop_simulation", {}],
  ["stopTunnel", (c) => c.stopTunnel(), "stop_tunnel", {}],
  ["resetConnection", (c) => c.resetConnection(), "reset_connection", {}],
  ["repairSetup", (c) => c.repairSetup(), "repair_setup", {}],
  ["configureTimeouts", (c) => c.configureTimeouts("patient"), "configure_timeouts", { profile: "patient" }],
];

describe("native device client", () => {
  it.each(operations)("%s invokes %s with exactly its arguments", async (_name, call, command, args) => {
    const shell = new FakeShell();
    shell.answer(command, () => status());
    await call(new NativeDeviceClient(shell));
    expect(shell.invocations).toHaveLength(1);
    expect(shell.invocations[0].command).toBe(command);
    expect(shell.invocations[0].args).toEqual(args);
  });

  it("passes the command's error text on unchanged", async () => {
    const shell = new FakeShell();
    shell.answer("prepare_device", () => {
      throw "Device is locked. (unlock it)";
    });
    await expect(new NativeDeviceClient(shell).prepare()).rejects.toBe("Device is locked. (unlock it)");
  });
});

describe("preview device client", () => {
  const client = new PreviewDeviceClient();

  it.each([
    ["refresh", (c: DeviceClient) => c.refresh(), previewStatus()],
    ["stopTunnel", (c: DeviceClient) => c.stopTunnel(), previewStatus()],
    ["resetConnection", (c: DeviceClient) => c.resetConnection(), previewStatus()],
    ["environment", (c: DeviceClient) => c.environment(), previewEnvironmentReport()],
    ["repairSetup", (c: DeviceClient) => c.repairSetup(), previewEnvironmentReport()],
    ["configureTimeouts", (c: DeviceClient) => c.configureTimeouts("standard"), undefined],
  ])("%s answers without a device", async (_name, call, expected) => {
    await expect(call(client)).resolves.toEqual(expected);
  });

  it.each(operations.filter(([name]) =>
    ["prepare", "startSimulation", "pauseSimulation", "resumeSimulation", "stopSimulation"].includes(name),
  ))("%s fails with the unavailable runtime", async (_name, call) => {
    await expect(call(client)).rejects.toThrow(PREVIEW_UNAVAILABLE);
  });

  it("reports every check missing and no device", () => {
    expect(previewEnvironmentReport().checks.map((check) => [check.id, check.status])).toEqual([
      ["python", "missing"],
      ["pymobiledevice3", "missing"],
      ["appleDriver", "missing"],
      ["deviceService", "missing"],
    ]);
    expect(previewStatus()).toMatchObject({ phase: "noDevice", device: null, progress: 0 });
  });
});
