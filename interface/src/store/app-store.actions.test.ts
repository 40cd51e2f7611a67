// The store's actions: interim statuses, results, activity entries, recents, favourites and settings.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DeviceStatus, KovRoutePlan, Location } from "../device/types";
import { LocalStore, STORAGE_KEYS } from "../storage/local-store";
import { STATUS_EVENT, type AppActions } from "./app-store";
import { activeStatus, report, routePlan, simulation, status } from "../test/fixtures";
import { createHarness, settle, type Harness } from "../test/store-harness";
import { DEFAULT_SIMULATION_CONFIG, DEFAULT_TARGET } from "./constants";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2024-05-01T10:00:00.000Z"));
});

afterEach(() => {
  vi.useRealTimers();
});

async function ready(options: Parameters<typeof createHarness>[0] = {}): Promise<Harness> {
  const h = createHarness(options);
  await settle();
  return h;
}

/** Distinct paces: 1.5 m/s while the speed varies, 1.25 m/s when it is fixed. */
function plan(): KovRoutePlan {
  return routePlan({ fixedSpeedMetersPerSecond: 1.25, minSpeedMetersPerSecond: 1, maxSpeedMetersPerSecond: 2 });
}

type Outcome = { resolve: DeviceStatus | ReturnType<typeof report> } | { reject: string };

interface ActionCase {
  name: string;
  command: string;
  call: (actions: AppActions) => Promise<unknown>;
  before?: DeviceStatus;
  interim: Partial<DeviceStatus> | null;
  outcome: Outcome;
  expectStatus: Partial<DeviceStatus> & { recoverable?: boolean };
  activity: [string, string, string] | null;
  returns?: unknown;
}

const failure = "Device is locked. (unlock it)";
const PREPARING = {
  phase: "preparingDeveloperServices",
  developerImage: "mounting",
  progress: 30,
  message: "Preparing developer services\u2026",
} as const;
const CLEARING = { phase: "restoringRealLocation", progress: 45, message: "Clearing simulated location\u2026" } as const;

const cases: ActionCase[] = [
  {
    name: "prepareDevice succeeds",
    command: "prepare_device",
    call: (a) => a.prepareDevice(),
    before: status({ developerImage: "notMounted", tunnel: "stopped" }),
    interim: PREPARING,
    outcome: { resolve: status({ message: "Prepared." }) },
    expectStatus: { phase: "ready", message: "Prepared." },
    activity: ["success", "Developer services prepared", "Prepared."],
    returns: true,
  },
  {
    name: "prepareDevice fails",
    command: "prepare_device",
    call: (a) => a.prepareDevice(),
    interim: PREPARING,
    outcome: { reject: failure },
    expectStatus: {
      phase: "error",
      progress: 0,
      message: "Developer services could not be prepared.",
      technicalDetails: failure,
      recoverable: true,
    },
    activity: ["error", "Developer preparation failed", failure],
    returns: false,
  },
  {
    name: "pauseSimulation succeeds",
    command: "pause_simulation",
    call: (a) => a.pauseSimulation(),
    before: activeStatus(),
    interim: null,
    outcome: { resolve: activeStatus({ simulation: simulation({ paused: true }) }) },
    expectStatus: { phase: "locationActive" },
    activity: ["info", "Simulation paused", "The last sent location remains applied."],
    returns: true,
  },
  {
    name: "pauseSimulation fails and leaves the status",
    command: "pause_simulation",
    call: (a) => a.pauseSimulation(),
    before: activeStatus(),
    interim: null,
    outcome: { reject: failure },
    expectStatus: { phase: "locationActive", message: "Simulated location active." },
    activity: ["error", "Pause failed", failure],
    returns: false,
  },
  {
    name: "resumeSimulation succeeds",
    command: "resume_simulation",
    call: (a) => a.resumeSimulation(),
    before: activeStatus({ simulation: simulation({ paused: true }) }),
    interim: null,
    outcome: { resolve: activeStatus() },
    expectStatus: { phase: "locationActive" },
    activity: ["info", "Simulation resumed", "Scheduled backend updates resumed."],
    returns: true,
  },
  {
    name: "resumeSimulation fails",
    command: "resume_simulation",
    call: (a) => a.resumeSimulation(),
    before: activeStatus({ simulation: simulation({ paused: true }) }),
    interim: null,
    outcome: { reject: failure },
    expectStatus: { phase: "locationActive" },
    activity: ["error", "Resume failed", failure],
    returns: false,
  },
  {
    name: "stopSimulation succeeds and clears the restore requirement",
    command: "stop_simulation",
    call: (a) => a.stopSimulation(),
    before: activeStatus(),
    interim: CLEARING,
    outcome: { resolve: status({ message: "Real location restored." }) },
    expectStatus: { phase: "ready", restoreRequired: false, simulation: null },
    activity: ["success", "Simulation stopped", "Real location restored."],
    returns: true,
  },
  {
    name: "stopSimulation without a recorded session",
    command: "stop_simulation",
    call: (a) => a.stopSimulation(),
    before: activeStatus({ phase: "error", simulation: null }),
    interim: CLEARING,
    outcome: {
      resolve: status({ message: "No active Quorvane session was recorded; a defensive clear completed." }),
    },
    expectStatus: { phase: "ready", restoreRequired: false },
    activity: [
      "success",
      "Restore check completed",
      "No active Quorvane session was recorded; a defensive clear completed.",
    ],
    returns: true,
  },
  {
    name: "stopSimulation fails and keeps the restore requirement",
    command: "stop_simulation",
    call: (a) => a.stopSimulation(),
    before: activeStatus(),
    interim: CLEARING,
    outcome: { reject: failure },
    expectStatus: {
      phase: "error",
      message: "The clear command did not complete. Keep the device connected and try again.",
      technicalDetails: failure,
      restoreRequired: true,
      recoverable: true,
    },
    activity: ["error", "Restore failed", failure],
    returns: false,
  },
  {
    // The backend's cancel restores the real location itself while a restore is pending.
    name: "cancelOperation whose result reports no simulation and no restore required clears both",
    command: "stop_tunnel",
    call: (a) => a.cancelOperation(),
    before: activeStatus(),
    interim: null,
    outcome: { resolve: status({ message: "Stopped." }) },
    expectStatus: { phase: "ready", restoreRequired: false, simulation: null },
    activity: ["warning", "Operation cancelled", "Quorvane stopped and collected its current device worker."],
  },
  {
    name: "cancelOperation whose result is an error keeps the restore requirement",
    command: "stop_tunnel",
    call: (a) => a.cancelOperation(),
    before: activeStatus({ phase: "applyingLocation", simulation: null }),
    interim: null,
    outcome: { resolve: status({ phase: "error", message: "The clear was not confirmed." }) },
    expectStatus: { phase: "error", restoreRequired: true },
    activity: ["warning", "Operation cancelled", "Quorvane stopped and collected its current device worker."],
  },
  {
    name: "cancelOperation fails",
    command: "stop_tunnel",
    call: (a) => a.cancelOperation(),
    interim: null,
    outcome: { reject: failure },
    expectStatus: {
      phase: "error",
      message: "The operation could not be cancelled cleanly. Open Devices and try location restore.",
    },
    activity: ["error", "Cancellation failed", failure],
  },
  {
    name: "resetConnection succeeds and clears the restore requirement",
    command: "reset_connection",
    call: (a) => a.resetConnection(),
    before: activeStatus(),
    interim: null,
    outcome: { resolve: status({ message: "Reconnected." }) },
    expectStatus: { phase: "ready", restoreRequired: false },
    activity: ["info", "Connection reset", "Reconnected."],
  },
  {
    name: "resetConnection fails",
    command: "reset_connection",
    call: (a) => a.resetConnection(),
    interim: null,
    outcome: { reject: failure },
    expectStatus: {
      phase: "error",
      message: "Quorvane could not reset its device connection. Keep the iPhone connected and try again.",
    },
    activity: ["error", "Connection reset failed", failure],
  },
  {
    name: "repairSetup fails",
    command: "repair_setup",
    call: (a) => a.repairSetup(),
    interim: null,
    outcome: { reject: failure },
    expectStatus: {
      phase: "error",
      message: "Setup repair could not finish. Review the dependency actions and try again.",
      technicalDetails: failure,
    },
    activity: ["error", "Setup repair failed", failure],
  },
];

describe("device actions", () => {
  it.each(cases)("$name", async (c) => {
    const h = await ready();
    if (c.before) h.store["acceptStatus"](c.before);
    h.shell.answer(c.command, "manual");
    const before = h.state().status;
    const result = c.call(h.store.actions);
    if (c.interim) expect(h.state().status).toEqual({ ...before, ...c.interim });
    else expect(h.state().status).toBe(before);
    const call = h.shell.pending(c.command);
    if ("resolve" in c.outcome) call.resolve(c.outcome.resolve);
    else call.reject(c.outcome.reject);
    const returned = await result;
    if ("returns" in c) expect(returned).toBe(c.returns);
    expect(h.state().status).toMatchObject(c.expectStatus);
    if (c.activity) {
      const [level, title, detail] = c.activity;
      expect(h.state().activity[0]).toMatchObject({ level, title, detail, timestamp: "2024-05-01T10:00:00.000Z" });
      expect(h.state().activity).toHaveLength(1);
      expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.activity)!)).toEqual(h.state().activity);
    } else {
      expect(h.state().activity).toEqual([]);
    }
  });

  it("refresh shows loading while it runs and logs the result", async () => {
    const h = await ready();
    h.shell.answer("refresh_device", "manual");
    const done = h.store.actions.refresh();
    expect(h.state().loading).toBe(true);
    h.shell.pending("refresh_device").resolve(status({ message: "All good." }));
    await done;
    expect(h.state().loading).toBe(false);
    expect(h.state().activity[0]).toMatchObject({ level: "info", title: "Device check completed", detail: "All good." });
  });

  it.each([
    [true, "success", "All required dependencies are available."],
    [false, "warning", "Some dependencies still need attention."],
  ])("repairSetup with allReady %s logs %s and leaves the status", async (allReady, level, detail) => {
    const h = await ready();
    h.shell.answer("repair_setup", "manual");
    const before = h.state().status;
    const done = h.store.actions.repairSetup();
    expect([h.state().repairingSetup, h.state().loading]).toEqual([true, true]);
    h.shell.pending("repair_setup").resolve(report(allReady));
    await done;
    expect([h.state().repairingSetup, h.state().loading]).toEqual([false, false]);
    expect(h.state().environment?.allReady).toBe(allReady);
    expect(h.state().status).toBe(before);
    expect(h.state().activity[0]).toMatchObject({ level, title: "Setup check finished", detail });
  });

  it("resetConnection joins the reset in flight and keeps the idle poll quiet", async () => {
    const h = await ready();
    h.shell.answer("reset_connection", "manual");
    const first = h.store.actions.resetConnection();
    const second = h.store.actions.resetConnection();
    expect(second).toBe(first);
    expect(h.state().resettingConnection).toBe(true);
    const refreshes = h.shell.commands().filter((c) => c === "refresh_device").length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.shell.commands().filter((c) => c === "refresh_device").length).toBe(refreshes);
    h.shell.pending("reset_connection").resolve(status());
    await first;
    expect(h.state().resettingConnection).toBe(false);
    expect(h.shell.commands().filter((c) => c === "reset_connection")).toHaveLength(1);
    void h.store.actions.resetConnection();
    expect(h.shell.commands().filter((c) => c === "reset_connection")).toHaveLength(2);
  });
});

describe("startSimulation", () => {
  async function startable(options: Parameters<typeof createHarness>[0] = {}) {
    const h = await ready(options);
    h.shell.answer("prepare_device", "manual");
    h.shell.answer("start_simulation", "manual");
    return h;
  }

  it("prepares, applies with interim statuses, records the recent and the activity", async () => {
    const h = await startable();
    const target: Location = { latitude: 41.5, longitude: 2.5, label: "Plaza", source: "search" };
    h.store.actions.setTarget(target);
    const started = h.store.actions.startSimulation();
    expect(h.state().status).toMatchObject({
      phase: "preparingDeveloperServices",
      progress: 24,
      message: "Preparing developer services\u2026",
    });
    h.shell.pending("prepare_device").resolve(status());
    await settle();
    expect(h.state().status).toMatchObject({
      phase: "applyingLocation",
      restoreRequired: true,
      progress: 86,
      message: "Applying coordinates\u2026",
    });
    const request = h.shell.pending("start_simulation").args.request;
    expect(request).toEqual({ target, config: DEFAULT_SIMULATION_CONFIG });
    h.shell.pending("start_simulation").resolve(activeStatus());
    expect(await started).toBe(true);
    expect(h.state().status.phase).toBe("locationActive");
    expect(h.state().recents[0]).toMatchObject({ ...target, usedAt: "2024-05-01T10:00:00.000Z" });
    expect(h.state().activity[0]).toMatchObject({
      level: "success",
      title: "Simulation started",
      detail: "fixed started; the developer-services command completed on the authorized device.",
    });
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.recents)!)).toEqual(h.state().recents);
  });

  it("in street-route mode starts at the plan's first stop", async () => {
    const h = await startable();
    h.store.actions.setSimulationConfig({ ...DEFAULT_SIMULATION_CONFIG, mode: "kovRoute", kovRoute: plan() });
    void h.store.actions.startSimulation();
    h.shell.pending("prepare_device").resolve(status());
    await settle();
    const request = h.shell.pending("start_simulation").args.request as { target: Location };
    expect(request.target).toEqual({ latitude: 41.38, longitude: 2.17, label: "Plan start" });
  });

  it("in street-route mode without a plan uses the selected target", async () => {
    const h = await startable();
    h.store.actions.setSimulationConfig({ ...DEFAULT_SIMULATION_CONFIG, mode: "kovRoute" });
    void h.store.actions.startSimulation();
    h.shell.pending("prepare_device").resolve(status());
    await settle();
    const request = h.shell.pending("start_simulation").args.request as { target: Location };
    expect(request.target).toEqual(DEFAULT_TARGET);
  });

  it("refuses invalid coordinates without sending anything", async () => {
    const h = await startable();
    h.store["acceptStatus"](status({ phase: "error", technicalDetails: "old" }));
    h.store.actions.setTarget({ latitude: 95, longitude: 0, label: "Nowhere" });
    const sent = h.shell.invocations.length;
    expect(await h.store.actions.startSimulation()).toBe(false);
    expect(h.shell.invocations.length).toBe(sent);
    expect(h.state().status.phase).toBe("error");
    expect(h.state().status.message).toBe("Latitude must be between \u221290 and 90.");
    expect(h.state().status).not.toHaveProperty("technicalDetails");
    expect(h.state().activity).toEqual([]);
  });

  it.each(["trustRequired", "noDevice", "deviceLocked", "developerModeRequired"] as const)(
    "in phase %s only changes the message",
    async (phase) => {
      const h = await startable();
      h.store["acceptStatus"](status({ phase }));
      const before = h.state().status;
      const sent = h.shell.invocations.length;
      expect(await h.store.actions.startSimulation()).toBe(false);
      expect(h.shell.invocations.length).toBe(sent);
      expect(h.state().status).toEqual({
        ...before,
        message: "Connect, unlock, trust, and prepare your iPhone before starting simulation.",
      });
    },
  );

  it("two presses send one prepare and one start", async () => {
    const h = await startable();
    const first = h.store.actions.startSimulation();
    const second = h.store.actions.startSimulation();
    expect(second).toBe(first);
    h.shell.pending("prepare_device").resolve(status());
    await settle();
    void h.store.actions.startSimulation();
    h.shell.pending("start_simulation").resolve(activeStatus());
    await first;
    expect(h.shell.commands().filter((c) => c === "prepare_device")).toHaveLength(1);
    expect(h.shell.commands().filter((c) => c === "start_simulation")).toHaveLength(1);
  });

  it("a failure while applying keeps the restore requirement until a stop clears it", async () => {
    const h = await startable();
    const started = h.store.actions.startSimulation();
    h.shell.pending("prepare_device").resolve(status());
    await settle();
    h.shell.pending("start_simulation").reject("Worker crashed.");
    expect(await started).toBe(false);
    expect(h.state().status).toMatchObject({
      phase: "error",
      message: "The location could not be applied. Check the device connection and try again.",
      technicalDetails: "Worker crashed.",
      restoreRequired: true,
    });
    expect(h.state().activity[0]).toMatchObject({ level: "error", title: "Simulation failed", detail: "Worker crashed." });
    expect(h.state().recents).toEqual([]);

    h.shell.answer("stop_simulation", () =>
      status({ message: "No active Quorvane session was recorded; a defensive clear completed." }),
    );
    expect(await h.store.actions.stopSimulation()).toBe(true);
    expect(h.state().status.restoreRequired).toBe(false);
    expect(h.state().activity[0].title).toBe("Restore check completed");
  });

  it("a failure in preparing is reported", async () => {
    const h = await startable();
    const started = h.store.actions.startSimulation();
    h.shell.pending("prepare_device").reject("Image mount failed.");
    expect(await started).toBe(false);
    expect(h.state().status).toMatchObject({ phase: "error", technicalDetails: "Image mount failed." });
    expect(h.shell.commands()).not.toContain("start_simulation");
  });

  it("a cancel drops the old start's results and lets a new start begin at once", async () => {
    const h = await startable();
    const old = h.store.actions.startSimulation();
    h.shell.answer("stop_tunnel", () => status({ message: "Worker collected." }));
    await h.store.actions.cancelOperation();
    expect(h.state().status.message).toBe("Worker collected.");

    const fresh = h.store.actions.startSimulation();
    expect(fresh).not.toBe(old);
    expect(h.shell.commands().filter((c) => c === "prepare_device")).toHaveLength(2);

    h.shell.pending("prepare_device").reject("Cancelled.");
    expect(await old).toBe(false);
    expect(h.state().status.message).toBe("Preparing developer services\u2026");
    expect(h.state().activity.map((e) => e.title)).toEqual(["Operation cancelled"]);

    h.shell.pending("prepare_device").resolve(status());
    await settle();
    h.shell.pending("start_simulation").resolve(activeStatus());
    expect(await fresh).toBe(true);
  });

  // A double click on Start whose second click cancels: the start had reached the phone, the cancel
  // restored the real location, and the backend says so.
  it("after a cancel that the backend reports as leaving no location, the page shows none", async () => {
    const h = await startable();
    const started = h.store.actions.startSimulation();
    h.shell.pending("prepare_device").resolve(status());
    await settle();
    h.shell.emit(STATUS_EVENT, activeStatus());
    expect(h.state().deviceState.simulation.active).toBe(true);
    h.shell.answer("stop_tunnel", () => status({ message: "Real location restored." }));
    await h.store.actions.cancelOperation();
    h.shell.pending("start_simulation").reject("Cancelled.");
    expect(await started).toBe(false);
    const view = h.state().deviceState;
    expect(view.simulation).toEqual({ active: false, value: null });
    expect(view.restore).toEqual({ state: "notRequired", required: false });
    expect(view.readiness.title).toBe("Ready");
  });

  it("a reset drops an old start's success", async () => {
    const h = await startable();
    const old = h.store.actions.startSimulation();
    h.shell.pending("prepare_device").resolve(status());
    await settle();
    h.shell.answer("reset_connection", () => status({ message: "Reset." }));
    await h.store.actions.resetConnection();
    h.shell.pending("start_simulation").resolve(activeStatus({ message: "Too late." }));
    expect(await old).toBe(false);
    expect(h.state().status.message).toBe("Reset.");
    expect(h.state().recents).toEqual([]);
  });

  it("recents keep one entry per place, newest first, at most 12", async () => {
    const h = await ready();
    h.shell.answer("prepare_device", () => status());
    h.shell.answer("start_simulation", () => activeStatus());
    const startAt = async (latitude: number, label: string) => {
      h.store.actions.setTarget({ latitude, longitude: 2, label });
      await h.store.actions.startSimulation();
    };
    await startAt(1, "Old label");
    await startAt(1, "New label");
    expect(h.state().recents.map((r) => r.label)).toEqual(["New label"]);
    for (let i = 2; i <= 13; i += 1) await startAt(i, `Place ${i}`);
    expect(h.state().recents).toHaveLength(12);
    expect(h.state().recents[0].label).toBe("Place 13");
    expect(h.state().recents.some((r) => r.label === "New label")).toBe(false);
  });
});

describe("initial simulation configuration", () => {
  it("with the street-route default and a saved plan, carries the plan and its pace", () => {
    const h = createHarness({
      start: false,
      stored: {
        [STORAGE_KEYS.defaultSimulationMode]: "kovRoute",
        [STORAGE_KEYS.kovRoutePlan]: JSON.stringify(plan()),
      },
    });
    expect(h.state().simulationConfig).toMatchObject({
      mode: "kovRoute",
      intervalSeconds: 1,
      speedMetersPerSecond: 1.5,
      kovRoute: { profile: "walking" },
    });
  });

  it("with a fixed pace plan uses its fixed speed", () => {
    const h = createHarness({
      start: false,
      stored: {
        [STORAGE_KEYS.defaultSimulationMode]: "kovRoute",
        [STORAGE_KEYS.kovRoutePlan]: JSON.stringify({ ...plan(), variableSpeed: false }),
      },
    });
    expect(h.state().simulationConfig.speedMetersPerSecond).toBe(1.25);
  });

  it("with the street-route default and no readable plan, carries the defaults", () => {
    const h = createHarness({ start: false, stored: { [STORAGE_KEYS.defaultSimulationMode]: "kovRoute" } });
    expect(h.state().simulationConfig).toEqual({ ...DEFAULT_SIMULATION_CONFIG, mode: "kovRoute" });
  });

  it("another default mode ignores a saved plan", () => {
    const h = createHarness({
      start: false,
      stored: { [STORAGE_KEYS.defaultSimulationMode]: "microRoute", [STORAGE_KEYS.kovRoutePlan]: JSON.stringify(plan()) },
    });
    expect(h.state().simulationConfig).toEqual({ ...DEFAULT_SIMULATION_CONFIG, mode: "microRoute" });
  });

  it("the target falls back from the selected to the default location to the test center", () => {
    const saved = JSON.stringify({ latitude: 10, longitude: 20, label: "Home" });
    expect(createHarness({ start: false }).state().target).toEqual(DEFAULT_TARGET);
    const withDefault = createHarness({ start: false, stored: { [STORAGE_KEYS.defaultLocation]: saved } });
    expect(withDefault.state().target).toEqual({ latitude: 10, longitude: 20, label: "Home" });
    expect(withDefault.state().defaultLocation).toEqual({ latitude: 10, longitude: 20, label: "Home" });
  });
});

describe("the default mode chosen in Settings after a street route", () => {
  const routeConfig = () => ({
    ...DEFAULT_SIMULATION_CONFIG,
    mode: "kovRoute" as const,
    intervalSeconds: 1,
    speedMetersPerSecond: 1.5,
    kovRoute: plan(),
  });

  it.each(["fixed", "precisionTest", "microRoute"] as const)(
    "%s is held to an interval the backend accepts, a slow speed and no plan, and the next start sends it",
    async (mode) => {
      const h = await ready();
      h.shell.answer("prepare_device", () => status());
      h.shell.answer("start_simulation", "manual");
      h.store.actions.setSimulationConfig(routeConfig());
      h.store.actions.setDefaultSimulationMode(mode);
      const expected = { ...routeConfig(), mode, intervalSeconds: 10, speedMetersPerSecond: 0.2, kovRoute: null };
      expect(h.state().simulationConfig).toEqual(expected);
      void h.store.actions.startSimulation();
      await settle();
      expect(h.shell.pending("start_simulation").args.request).toMatchObject({ config: expected });
    },
  );

  it("back to the street route plays the saved plan every second at its pace", async () => {
    const h = await ready({ stored: { [STORAGE_KEYS.kovRoutePlan]: JSON.stringify(plan()) } });
    h.store.actions.setSimulationConfig(routeConfig());
    h.store.actions.setDefaultSimulationMode("fixed");
    h.store.actions.setDefaultSimulationMode("kovRoute");
    expect(h.state().simulationConfig).toEqual({ ...routeConfig(), intervalSeconds: 1, speedMetersPerSecond: 1.5 });
  });

  it("the street route without any plan plays every second and keeps the speed", async () => {
    const h = await ready();
    h.store.actions.setDefaultSimulationMode("kovRoute");
    expect(h.state().simulationConfig).toEqual({ ...DEFAULT_SIMULATION_CONFIG, mode: "kovRoute", intervalSeconds: 1 });
  });
});

describe("settings actions", () => {
  it("setTimeoutProfile configures, stores, logs, then re-runs the start-up check", async () => {
    const h = await ready();
    const sent = h.shell.invocations.length;
    await h.store.actions.setTimeoutProfile("patient");
    await settle();
    const after = h.shell.invocations.slice(sent);
    expect(after.map((c) => c.command)).toEqual([
      "configure_timeouts",
      "configure_timeouts",
      "environment_report",
      "refresh_device",
    ]);
    expect(after[0].args).toEqual({ profile: "patient" });
    expect(after[1].args).toEqual({ profile: "patient" });
    expect(localStorage.getItem(STORAGE_KEYS.timeoutProfile)).toBe("patient");
    expect(h.state().activity[0]).toMatchObject({
      level: "info",
      title: "Device timeout profile changed",
      detail: "Patient timeouts are enabled for slower connections.",
    });
  });

  it("setTimeoutProfile fails with the command's failure and changes nothing", async () => {
    const h = await ready();
    h.shell.answer("configure_timeouts", () => {
      throw "Command configure_timeouts not found";
    });
    await expect(h.store.actions.setTimeoutProfile("patient")).rejects.toBe("Command configure_timeouts not found");
    expect(h.state().timeoutProfile).toBe("standard");
    expect(localStorage.getItem(STORAGE_KEYS.timeoutProfile)).toBeNull();
    expect(h.state().activity).toEqual([]);
  });

  it("the location and mode settings are stored", async () => {
    const h = await ready();
    h.store.actions.setTarget({ latitude: 3, longitude: 4, label: "Picked" });
    h.store.actions.setCurrentAsDefaultLocation();
    h.store.actions.setDefaultSimulationMode("microRoute");
    h.store.actions.setMapProviderPreference("fallback");
    expect(h.state().defaultLocation).toEqual({ latitude: 3, longitude: 4, label: "Picked" });
    expect(h.state().simulationConfig.mode).toBe("microRoute");
    expect(h.state().activity[0]).toMatchObject({ title: "Default location changed" });
    const fresh = createHarness({ start: false, stored: { ...localStorage } });
    expect(fresh.state()).toMatchObject({
      target: { latitude: 3, longitude: 4, label: "Picked" },
      defaultLocation: { latitude: 3, longitude: 4, label: "Picked" },
      defaultSimulationMode: "microRoute",
      mapProviderPreference: "fallback",
    });

    h.store.actions.setTarget({ latitude: 5, longitude: 6, label: "Else" });
    h.store.actions.resetTestCenter();
    expect(h.state().target).toEqual({ latitude: 3, longitude: 4, label: "Picked" });
  });

  it("completing the guide stores it and closes the guide", async () => {
    const h = await ready();
    expect(h.state().onboardingOpen).toBe(true);
    h.store.actions.completeOnboarding();
    expect(h.state().onboardingOpen).toBe(false);
    expect(localStorage.getItem(STORAGE_KEYS.onboarding)).toBe("complete");
  });

  it("clearing everything with the patient profile and the light theme", async () => {
    const h = await ready({
      stored: {
        [STORAGE_KEYS.timeoutProfile]: "patient",
        [STORAGE_KEYS.theme]: "light",
        "quorvane.geocode.search:paris": "{}",
        "other.app": "kept",
      },
    });
    h.store.actions.addFavorite();
    h.store.actions.setTarget({ latitude: 1, longitude: 1, label: "X" });
    const sent = h.shell.invocations.length;
    h.store.actions.clearLocalData("all");
    await settle();
    expect(localStorage.getItem(STORAGE_KEYS.theme)).toBe("dark");
    expect(localStorage.getItem(STORAGE_KEYS.timeoutProfile)).toBeNull();
    expect(localStorage.getItem("quorvane.geocode.search:paris")).toBeNull();
    expect(localStorage.getItem("other.app")).toBe("kept");
    expect(h.shell.invocations[sent]).toMatchObject({ command: "configure_timeouts", args: { profile: "standard" } });
    expect(h.state()).toMatchObject({
      favorites: [],
      recents: [],
      activity: [],
      theme: "dark",
      target: DEFAULT_TARGET,
      timeoutProfile: "standard",
      simulationConfig: DEFAULT_SIMULATION_CONFIG,
    });
  });

  it.each([
    ["history", STORAGE_KEYS.recents, "recents"],
    ["favorites", STORAGE_KEYS.favorites, "favorites"],
    ["logs", STORAGE_KEYS.activity, "activity"],
  ] as const)("clearing %s removes only that list", async (kind, key, field) => {
    const h = await ready();
    h.shell.answer("prepare_device", () => status());
    h.shell.answer("start_simulation", () => activeStatus());
    await h.store.actions.startSimulation();
    h.store.actions.addFavorite();
    h.store.actions.clearLocalData(kind);
    expect(localStorage.getItem(key)).toBeNull();
    expect(h.state()[field]).toEqual([]);
    for (const other of ["recents", "favorites", "activity"] as const) {
      if (other !== field) expect(h.state()[other]).not.toEqual([]);
    }
  });
});

describe("favourites", () => {
  it("addFavorite adds the target once", async () => {
    const h = await ready();
    h.store.actions.addFavorite();
    h.store.actions.addFavorite();
    expect(h.state().favorites).toHaveLength(1);
    expect(h.state().favorites[0]).toMatchObject({ ...DEFAULT_TARGET, createdAt: "2024-05-01T10:00:00.000Z" });
  });

  it.each([
    ["   ", "Saved location"],
    ["x".repeat(200), "x".repeat(180)],
    ["  Cafe  ", "Cafe"],
  ])("saveFavorite with label %j saves %j", async (label, saved) => {
    const h = await ready();
    h.store.actions.saveFavorite({ latitude: 1, longitude: 2, label });
    expect(h.state().favorites[0].label).toBe(saved);
  });

  it("saveFavorite at an existing place renames it in place", async () => {
    const h = await ready();
    h.store.actions.saveFavorite({ latitude: 1, longitude: 2, label: "First" });
    h.store.actions.saveFavorite({ latitude: 3, longitude: 4, label: "Second" });
    const first = h.state().favorites[1];
    h.store.actions.saveFavorite({ latitude: 1, longitude: 2, label: "Renamed" });
    expect(h.state().favorites).toHaveLength(2);
    expect(h.state().favorites[1]).toEqual({ ...first, label: "Renamed" });
  });

  it("renameFavorite ignores a blank label; removeFavorite removes", async () => {
    const h = await ready();
    h.store.actions.saveFavorite({ latitude: 1, longitude: 2, label: "Kept" });
    const id = h.state().favorites[0].id;
    h.store.actions.renameFavorite(id, "   ");
    expect(h.state().favorites[0].label).toBe("Kept");
    h.store.actions.renameFavorite(id, " New ");
    expect(h.state().favorites[0].label).toBe("New");
    h.store.actions.removeFavorite(id);
    expect(h.state().favorites).toEqual([]);
    expect(localStorage.getItem(STORAGE_KEYS.favorites)).toBe("[]");
  });

  it("selectSavedLocation selects it and shows the map", async () => {
    const h = await ready();
    h.store.actions.setView("favorites");
    h.store.actions.selectSavedLocation({ latitude: 7, longitude: 8, label: "Fav", id: "f1" });
    expect(h.state().view).toBe("map");
    expect(h.state().target).toMatchObject({ latitude: 7, longitude: 8, label: "Fav" });
  });
});

describe("when local storage refuses writes", () => {
  function refusingStorage(): Storage {
    const data = new Map<string, string>();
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

  it("keeps every change in memory and says so in the activity log once", async () => {
    const h = await ready({ storage: new LocalStore(refusingStorage) });
    h.shell.answer("prepare_device", () => status());
    h.shell.answer("start_simulation", () => activeStatus());
    expect(() => {
      h.store.actions.addFavorite();
      h.store.actions.toggleTheme();
      h.store.actions.setTarget({ latitude: 1, longitude: 2, label: "Here" });
    }).not.toThrow();
    expect(await h.store.actions.startSimulation()).toBe(true);
    await settle();
    expect(h.state().favorites).toHaveLength(1);
    expect(h.state().theme).toBe("light");
    expect(h.state().target.label).toBe("Here");
    expect(h.state().recents).toHaveLength(1);
    const warnings = h.state().activity.filter((entry) => entry.level === "warning");
    expect(warnings).toHaveLength(1);
    expect(warnings[0].title).toBe("Changes could not be saved on this computer");
    expect(h.state().activity.map((entry) => entry.title)).toContain("Simulation started");
  });
});
