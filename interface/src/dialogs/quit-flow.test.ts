import { describe, expect, it, vi } from "vitest";
import type { DevicePhase } from "../device/types";
import { deferred } from "../test/deferred";
import { FakeShell } from "../test/fake-shell";
import { settle } from "../test/store-harness";
import {
  INITIAL_QUIT_STATE,
  QUIT_ERROR_EVENT,
  QUIT_REQUESTED_EVENT,
  QuitFlow,
  needsRestoreBeforeQuit,
  stayedOpen,
  type QuitState,
} from "./quit-flow";

const RESTORE_FAILED = "The clear command did not complete. Keep Quorvane open, reconnect the iPhone, and try again.";

interface Conditions {
  phase: DevicePhase;
  restoreRequired: boolean;
  repairingSetup: boolean;
}

const NOTHING_AT_STAKE: Conditions = { phase: "ready", restoreRequired: false, repairingSetup: false };
const LOCATION_ACTIVE: Conditions = { phase: "locationActive", restoreRequired: true, repairingSetup: false };

/** A watching flow on a fake shell, over an application whose state the test sets. */
async function watchingFlow(initial: Conditions = NOTHING_AT_STAKE) {
  const shell = new FakeShell();
  let current = initial;
  const stopSimulation = vi.fn(async () => true);
  const flow = new QuitFlow(shell, {
    getSnapshot: () => ({
      status: { phase: current.phase, restoreRequired: current.restoreRequired },
      repairingSetup: current.repairingSetup,
    }),
    actions: { stopSimulation },
  });
  const seen: QuitState[] = [];
  flow.subscribe(() => seen.push(flow.getSnapshot()));
  const stopWatching = flow.start();
  await settle();
  return {
    shell,
    flow,
    seen,
    stopSimulation,
    stopWatching,
    set: (next: Conditions) => void (current = next),
    state: () => flow.getSnapshot(),
  };
}

describe("a close request", () => {
  it.each<[string, Conditions, Partial<QuitState> | null]>([
    ["goes through with nothing at stake", NOTHING_AT_STAKE, null],
    ["is held for a simulated location", LOCATION_ACTIVE, { restoreOpen: true, repairOpen: false }],
    ["is held while a location is applied", { ...NOTHING_AT_STAKE, phase: "applyingLocation" }, { restoreOpen: true }],
    ["is held while the restore is unconfirmed", { ...NOTHING_AT_STAKE, phase: "restoringRealLocation" }, { restoreOpen: true }],
    ["is held for a setup repair first", { ...LOCATION_ACTIVE, repairingSetup: true }, { repairOpen: true, restoreOpen: false }],
    ["is held for a setup repair alone", { ...NOTHING_AT_STAKE, repairingSetup: true }, { repairOpen: true, restoreOpen: false }],
  ])("%s", async (_name, conditions, held) => {
    // The flow starts with nothing at stake and must read the state at the moment of the request.
    const { shell, set, state } = await watchingFlow();
    set(conditions);
    expect(shell.requestClose()).toBe(held !== null);
    expect(shell.destroyed).toBe(held === null ? 1 : 0);
    expect(state()).toMatchObject(held ?? INITIAL_QUIT_STATE);
  });

  it("outside the desktop shell nothing is watched", () => {
    const flow = new QuitFlow(null, {
      getSnapshot: () => ({ status: LOCATION_ACTIVE, repairingSetup: false }),
      actions: { stopSimulation: async () => true },
    });
    expect(() => flow.start()()).not.toThrow();
    expect(flow.getSnapshot()).toEqual(INITIAL_QUIT_STATE);
  });
});

describe("restore and quit", () => {
  it.each<[string, boolean, string | null, number, string | null]>([
    // name, stop succeeds, window destruction failure, windows destroyed, error shown
    ["stops, then destroys the window", true, null, 1, null],
    ["keeps the window when the stop fails", false, null, 0, RESTORE_FAILED],
    ["reports a window that would not close", true, "No window.", 0, "No window."],
  ])("%s", async (_name, stopped, destroyFailure, destroyed, error) => {
    const { shell, flow, seen, stopSimulation, state } = await watchingFlow(LOCATION_ACTIVE);
    stopSimulation.mockResolvedValue(stopped);
    shell.destroyFailure = destroyFailure;
    await flow.restoreAndQuit();
    expect(seen[0]).toMatchObject({ action: "restore", error: null, exitRefused: false });
    expect(stopSimulation).toHaveBeenCalledTimes(1);
    expect(shell.destroyed).toBe(destroyed);
    expect(state()).toMatchObject({ error, action: destroyed ? "restore" : "none" });
  });
});

describe("quit without restoring", () => {
  it("prepares the quit, then destroys the window", async () => {
    const { shell, flow } = await watchingFlow(LOCATION_ACTIVE);
    shell.answer("prepare_quit_without_restore", () => null);
    await flow.quitWithoutRestoring();
    expect(shell.commands()).toEqual(["prepare_quit_without_restore"]);
    expect(shell.destroyed).toBe(1);
  });

  it("a refusal keeps the window and ends the action with its text", async () => {
    const { shell, flow, state } = await watchingFlow(LOCATION_ACTIVE);
    shell.answer("prepare_quit_without_restore", () => {
      throw new Error("An update is being installed.");
    });
    await flow.quitWithoutRestoring();
    expect(shell.destroyed).toBe(0);
    expect(state()).toMatchObject({ error: "An update is being installed.", action: "none" });
  });
});

describe("one action at a time", () => {
  it("while a restore runs, neither action starts again", async () => {
    const { shell, flow, stopSimulation } = await watchingFlow(LOCATION_ACTIVE);
    const stop = deferred<boolean>();
    stopSimulation.mockReturnValue(stop.promise);
    const first = flow.restoreAndQuit();
    await flow.restoreAndQuit();
    await flow.quitWithoutRestoring();
    expect(stopSimulation).toHaveBeenCalledTimes(1);
    expect(shell.commands()).toEqual([]);
    stop.resolve(true);
    await first;
    expect(shell.destroyed).toBe(1);
  });

  it("while a quit is prepared, a restore does not start", async () => {
    const { shell, flow, stopSimulation } = await watchingFlow(LOCATION_ACTIVE);
    shell.answer("prepare_quit_without_restore", "manual");
    void flow.quitWithoutRestoring();
    await flow.restoreAndQuit();
    expect(stopSimulation).not.toHaveBeenCalled();
  });
});

describe("the backend's quit events", () => {
  it("a quit request opens the restore dialog", async () => {
    const { shell, state } = await watchingFlow();
    shell.emit(QUIT_REQUESTED_EVENT, null);
    expect(state()).toMatchObject({ restoreOpen: true, repairOpen: false, error: null });
  });

  it.each<[string, Conditions, unknown, string, boolean]>([
    // name, state at the event, payload, error shown, exit refused with nothing at stake
    ["with a location at stake", LOCATION_ACTIVE, "Quorvane is already shutting down.", "Quorvane is already shutting down.", false],
    ["with nothing at stake", NOTHING_AT_STAKE, "An update is being installed.", "An update is being installed.", true],
    ["carrying an Error", NOTHING_AT_STAKE, new Error("boom"), "boom", true],
    ["carrying something else", LOCATION_ACTIVE, 42, "42", false],
  ])("a quit error %s opens the dialog with its text and ends a running action", async (_name, conditions, payload, error, refused) => {
    const { shell, flow, stopSimulation, set, state } = await watchingFlow(LOCATION_ACTIVE);
    stopSimulation.mockReturnValue(new Promise(() => undefined));
    void flow.restoreAndQuit();
    flow.closeRestoreDialog();
    set(conditions);
    shell.emit(QUIT_ERROR_EVENT, payload);
    expect(state()).toEqual({ restoreOpen: true, repairOpen: false, error, exitRefused: refused, action: "none" });
    expect(stayedOpen(state(), conditions)).toBe(refused);
  });

  it("a location at stake again turns the refusal back into the restore question", async () => {
    const { shell, state } = await watchingFlow();
    shell.emit(QUIT_ERROR_EVENT, "An update is being installed.");
    expect(stayedOpen(state(), NOTHING_AT_STAKE)).toBe(true);
    expect(stayedOpen(state(), LOCATION_ACTIVE)).toBe(false);
  });
});

describe("the dialogs", () => {
  it("closing the repair dialog shows a restore dialog asked for meanwhile; Escape closes both", async () => {
    const { shell, flow, set, state } = await watchingFlow();
    set({ ...LOCATION_ACTIVE, repairingSetup: true });
    shell.requestClose();
    shell.emit(QUIT_REQUESTED_EVENT, null);
    expect(state()).toMatchObject({ repairOpen: true, restoreOpen: true });
    flow.closeRepairDialog();
    expect(state()).toMatchObject({ repairOpen: false, restoreOpen: true });
    shell.requestClose();
    flow.dismiss();
    expect(state()).toMatchObject({ repairOpen: false, restoreOpen: false });
  });
});

describe("watching", () => {
  it("stops: the close handler and both event listeners go", async () => {
    const { shell, stopWatching } = await watchingFlow(LOCATION_ACTIVE);
    expect(shell.closeHandlerCount()).toBe(1);
    stopWatching();
    await settle();
    expect(shell.closeHandlerCount()).toBe(0);
    expect(shell.listenerCount(QUIT_REQUESTED_EVENT)).toBe(0);
    expect(shell.listenerCount(QUIT_ERROR_EVENT)).toBe(0);
    expect(shell.requestClose()).toBe(false);
  });

  it("removes a close handler whose registration completes after the stop", async () => {
    const shell = new FakeShell();
    const registration = deferred<void>();
    const register = shell.onCloseRequested.bind(shell);
    shell.onCloseRequested = async (handler) => {
      await registration.promise;
      return register(handler);
    };
    const flow = new QuitFlow(shell, {
      getSnapshot: () => ({ status: LOCATION_ACTIVE, repairingSetup: false }),
      actions: { stopSimulation: async () => true },
    });
    const stopWatching = flow.start();
    stopWatching();
    registration.resolve();
    await settle();
    expect(shell.closeHandlerCount()).toBe(0);
    expect(shell.requestClose()).toBe(false);
  });
});

describe("needsRestoreBeforeQuit", () => {
  it.each([
    ["ready", false, false],
    ["ready", true, true],
    ["applyingLocation", false, true],
    ["restoringRealLocation", false, true],
    ["locationActive", false, false],
  ] as const)("phase %s, restore %s: %s", (phase, restoreRequired, expected) => {
    expect(needsRestoreBeforeQuit({ phase, restoreRequired })).toBe(expected);
  });
});
