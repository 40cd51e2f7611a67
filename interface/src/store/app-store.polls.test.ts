// The store's start-up, status events, shared refresh and polls, against a fake page bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PreviewDeviceClient } from "../device/device-client";
import { STORAGE_KEYS } from "../storage/local-store";
import { activeStatus, device, noDeviceStatus, report, simulation, status } from "../test/fixtures";
import { createHarness, settle, type Harness } from "../test/store-harness";
import { INITIAL_STATUS } from "./constants";
import { STATUS_EVENT } from "./app-store";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2024-05-01T10:00:00.000Z"));
});

afterEach(() => {
  vi.useRealTimers();
});

const refreshCount = (h: Harness) => h.shell.commands().filter((c) => c === "refresh_device").length;

describe("start-up", () => {
  it("begins with the initial status, loading, and the stored values", () => {
    const h = createHarness({
      start: false,
      stored: { [STORAGE_KEYS.theme]: "light", [STORAGE_KEYS.onboarding]: "complete" },
    });
    expect(h.state().status).toEqual(INITIAL_STATUS);
    expect(h.state().loading).toBe(true);
    expect(h.state().theme).toBe("light");
    expect(h.state().onboardingOpen).toBe(false);
    expect(h.root.getAttribute("data-theme")).toBe("light");
    expect(h.shell.invocations).toHaveLength(0);
  });

  it.each([
    [undefined, "standard"],
    ["patient", "patient"],
  ])("configures the stored profile (%s) before asking for the report and the status", async (stored, sent) => {
    const h = createHarness({ stored: stored ? { [STORAGE_KEYS.timeoutProfile]: stored } : {}, start: false });
    h.shell.answer("configure_timeouts", "manual");
    h.store.start();
    await settle();
    expect(h.shell.commands()).toEqual(["configure_timeouts"]);
    expect(h.shell.invocations[0].args).toEqual({ profile: sent });
    h.shell.pending("configure_timeouts").resolve(null);
    await settle();
    expect(h.shell.commands()).toEqual(["configure_timeouts", "environment_report", "refresh_device"]);
  });

  it("takes the report and the status, stamps the time and stops loading", async () => {
    const h = createHarness();
    await settle();
    expect(h.state().environment).toEqual(report());
    expect(h.state().status).toEqual(status());
    expect(h.state().lastVerifiedAt).toBe("2024-05-01T10:00:00.000Z");
    expect(h.state().loading).toBe(false);
    expect(h.state().deviceState.readiness.level).toBe("ready");
  });

  it("goes on when configuring the time-outs fails and keeps no report when the report fails", async () => {
    const h = createHarness({ start: false });
    h.shell.answer("configure_timeouts", () => {
      throw "Command configure_timeouts not found";
    });
    h.shell.answer("environment_report", () => {
      throw "no report";
    });
    h.store.start();
    await settle();
    expect(h.state().environment).toBeNull();
    expect(h.state().status.phase).toBe("ready");
    expect(h.state().deviceState.readiness.title).toBe("Checking local services");
  });

  it("shows an error status when the status request fails", async () => {
    const h = createHarness({ manualRefresh: true });
    await settle();
    h.shell.pending("refresh_device").reject("Worker exited.");
    await settle();
    expect(h.state().status).toMatchObject({
      phase: "error",
      progress: 0,
      message: "Quorvane could not inspect the connected device.",
      technicalDetails: "Worker exited.",
      recoverable: true,
      device: null,
    });
    expect(h.state().lastVerifiedAt).not.toBeNull();
    expect(h.state().loading).toBe(false);
  });

  it("a stopped store drops the results of its start-up check", async () => {
    const h = createHarness({ manualRefresh: true });
    await settle();
    h.store.stop();
    h.shell.pending("refresh_device").resolve(status());
    await settle();
    expect(h.state().status).toEqual(INITIAL_STATUS);
    expect(h.state().loading).toBe(true);
  });

  it("a changed profile re-runs the check without loading, and only the later run applies", async () => {
    const h = createHarness({ manualRefresh: true });
    await settle();
    const first = h.shell.pending("refresh_device");
    h.shell.answer("configure_timeouts", () => null);
    h.store.actions.setTimeoutProfile("patient");
    await settle();
    // Both runs share the one status request in flight; each applies it only when current.
    expect(refreshCount(h)).toBe(1);
    expect(h.shell.commands().filter((c) => c === "configure_timeouts")).toHaveLength(3);
    first.resolve(status({ message: "Shared" }));
    await settle();
    expect(h.state().status.message).toBe("Shared");
    expect(h.state().loading).toBe(false);

    h.store.actions.setTimeoutProfile("standard");
    expect(h.state().loading).toBe(false);
  });
});

describe("a start-up check refused while an app update installs", () => {
  const HELD = "Quorvane is closing or installing an app update. Wait for it to finish, then try again.";
  const reportCount = (h: Harness) => h.shell.commands().filter((c) => c === "environment_report").length;

  // What happens, in order: "refused" answers the check's two requests with the backend's refusal,
  // "ended" tells the store that the install ended without a restart, "started" starts the store.
  it.each<[string, number, ("refused" | "ended" | "started")[]]>([
    ["the install ends after the refusal arrived", 2, ["started", "refused", "ended"]],
    ["the refusal arrives after the install ended", 2, ["started", "ended", "refused"]],
    ["the install ends twice", 2, ["started", "refused", "ended", "ended"]],
    ["the check began after the install had ended", 1, ["ended", "started", "refused"]],
  ])("%s: %i start-up checks in all", async (_name, checks, steps) => {
    const h = createHarness({ start: false, manualRefresh: true });
    h.shell.answer("environment_report", "manual");
    for (const step of steps) {
      if (step === "started") h.store.start();
      else if (step === "ended") h.store.installEnded();
      else {
        h.shell.pending("environment_report").reject(HELD);
        h.shell.pending("refresh_device").reject(HELD);
        h.shell.answer("environment_report", () => report());
        h.shell.answer("refresh_device", () => status());
      }
      await settle();
    }
    expect(reportCount(h)).toBe(checks);
    const learnt = checks === 2;
    expect(h.state().environment).toEqual(learnt ? report() : null);
    expect(h.state().status.phase).toBe(learnt ? "ready" : "error");
  });

  it("a check that was not refused is not made again when an install ends", async () => {
    const h = createHarness();
    await settle();
    h.store.installEnded();
    await settle();
    expect(reportCount(h)).toBe(1);
  });
});

describe("status events", () => {
  it("are taken in without a stamp and keep a known identity", async () => {
    const h = createHarness();
    await settle();
    const stamped = h.state().lastVerifiedAt;
    vi.setSystemTime(new Date("2024-05-01T10:00:03.000Z"));
    h.shell.emit(STATUS_EVENT, status({ phase: "preparingDeveloperServices", device: device({ name: "iPhone" }) }));
    expect(h.state().status.phase).toBe("preparingDeveloperServices");
    expect(h.state().status.device?.name).toBe("Test iPhone");
    expect(h.state().lastVerifiedAt).toBe(stamped);
  });

  it("do not clear a restore requirement", async () => {
    const h = createHarness();
    await settle();
    h.shell.emit(STATUS_EVENT, activeStatus());
    h.shell.emit(STATUS_EVENT, status({ restoreRequired: false }));
    expect(h.state().status.restoreRequired).toBe(true);
  });

  it("ignore payloads that are not statuses", async () => {
    const h = createHarness();
    await settle();
    const before = h.state().status;
    h.shell.emit(STATUS_EVENT, null);
    h.shell.emit(STATUS_EVENT, "ready");
    expect(h.state().status).toBe(before);
  });

  it("stop when the store stops", async () => {
    const h = createHarness();
    await settle();
    expect(h.shell.listenerCount(STATUS_EVENT)).toBe(1);
    h.store.stop();
    await settle();
    expect(h.shell.listenerCount(STATUS_EVENT)).toBe(0);
  });

  it("a listener that registers after the store stopped is removed", async () => {
    const h = createHarness();
    h.store.stop();
    await settle();
    expect(h.shell.listenerCount(STATUS_EVENT)).toBe(0);
  });

  it("are not listened to outside the desktop shell; the idle poll keeps asking the preview client", async () => {
    const h = createHarness({ withShell: false, client: () => new PreviewDeviceClient() });
    const refresh = vi.spyOn(PreviewDeviceClient.prototype, "refresh");
    await settle();
    expect(h.shell.listenerCount(STATUS_EVENT)).toBe(0);
    expect(h.state().status.message).toBe("Open the Quorvane desktop app to connect an iPhone.");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refresh).toHaveBeenCalledTimes(3); // the start-up check's and two ticks
  });
});

describe("shared refresh", () => {
  it("the refresh action joins the start-up request and both apply its result", async () => {
    const h = createHarness({ manualRefresh: true });
    await settle();
    const action = h.store.actions.refresh();
    expect(refreshCount(h)).toBe(1);
    h.shell.pending("refresh_device").resolve(status({ message: "One answer" }));
    await action;
    await settle();
    expect(refreshCount(h)).toBe(1);
    expect(h.state().status.message).toBe("One answer");
    expect(h.state().activity[0]).toMatchObject({ title: "Device check completed", detail: "One answer" });
  });

  it("a failure reaches every caller that shares the request", async () => {
    const h = createHarness({ manualRefresh: true });
    await settle();
    const action = h.store.actions.refresh();
    h.shell.pending("refresh_device").reject("Device vanished.");
    await action;
    await settle();
    expect(h.state().status).toMatchObject({
      phase: "error",
      message: "Quorvane could not inspect the connected device.",
      technicalDetails: "Device vanished.",
    });
    expect(h.state().activity).toEqual([]);
    expect(h.state().loading).toBe(false);
  });

  it("a new request starts once the previous one settled", async () => {
    const h = createHarness();
    await settle();
    await h.store.actions.refresh();
    await h.store.actions.refresh();
    expect(refreshCount(h)).toBe(3);
  });
});

describe("idle poll", () => {
  it("is not armed while the start-up check runs", async () => {
    const h = createHarness({ manualRefresh: true });
    await settle();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(refreshCount(h)).toBe(1);
  });

  it("ticks every 5 s once the check left an idle phase", async () => {
    const h = createHarness();
    await settle();
    expect(refreshCount(h)).toBe(1);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(refreshCount(h)).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(refreshCount(h)).toBe(2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refreshCount(h)).toBe(4);
  });

  it("sends nothing while the page is hidden and asks at once when it shows again", async () => {
    const h = createHarness();
    await settle();
    h.visibility.set(false);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(refreshCount(h)).toBe(1);
    h.visibility.set(true);
    await settle();
    expect(refreshCount(h)).toBe(2);
  });

  it("is disarmed while a restore is required or a connection reset runs", async () => {
    const h = createHarness();
    await settle();
    h.shell.emit(STATUS_EVENT, activeStatus({ simulation: simulation({ mode: "fixed" }) }));
    h.visibility.set(false); // only the restore watch still ticks
    await vi.advanceTimersByTimeAsync(5_000);
    expect(refreshCount(h)).toBe(2); // the restore watch's
    h.visibility.set(true);
    await settle();
    expect(refreshCount(h)).toBe(2);
  });

  it("drops deviceDetected events while it waits, even for a request it joined", async () => {
    const h = createHarness();
    await settle();
    h.shell.answer("refresh_device", "manual");
    await vi.advanceTimersByTimeAsync(5_000);
    h.shell.emit(STATUS_EVENT, status({ phase: "deviceDetected" }));
    expect(h.state().status.phase).toBe("ready");
    h.shell.pending("refresh_device").resolve(status());
    await settle();
    h.shell.emit(STATUS_EVENT, status({ phase: "deviceDetected" }));
    expect(h.state().status.phase).toBe("deviceDetected");
  });

  it("lets deviceDetected events through while only the refresh action waits", async () => {
    const h = createHarness();
    await settle();
    h.shell.answer("refresh_device", "manual");
    void h.store.actions.refresh();
    h.shell.emit(STATUS_EVENT, status({ phase: "deviceDetected" }));
    expect(h.state().status.phase).toBe("deviceDetected");
  });

  it("leaves the state alone while the phone reports the same status; the stamp moves at a new minute", async () => {
    const h = createHarness();
    await settle();
    // The backend names the device anew at every check.
    let check = 0;
    h.shell.answer("refresh_device", () => status({ device: device({ id: `device-${(check += 1)}` }) }));
    const before = h.state();
    const published = vi.fn();
    h.store.subscribe(published);
    h.shell.emit(STATUS_EVENT, status());
    await vi.advanceTimersByTimeAsync(55_000);
    expect(refreshCount(h)).toBe(12);
    expect(published).not.toHaveBeenCalled();
    expect(h.state()).toBe(before);

    await vi.advanceTimersByTimeAsync(5_000); // 10:01:00
    expect(published).toHaveBeenCalledTimes(1);
    expect(h.state().status).toBe(before.status);
    expect(h.state().lastVerifiedAt).toBe("2024-05-01T10:01:00.000Z");

    h.shell.answer("refresh_device", () => status({ message: "Changed" }));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.state().status.message).toBe("Changed");
    expect(h.state().lastVerifiedAt).toBe("2024-05-01T10:01:05.000Z");
  });

  it("drops a result that arrives after it was re-armed", async () => {
    const h = createHarness();
    await settle();
    h.shell.answer("refresh_device", "manual");
    await vi.advanceTimersByTimeAsync(5_000);
    h.shell.emit(STATUS_EVENT, status({ phase: "error", message: "Changed meanwhile" }));
    h.shell.pending("refresh_device").resolve(status({ message: "Late" }));
    await settle();
    expect(h.state().status.message).toBe("Changed meanwhile");
  });

  it.each([
    ["noDevice", noDeviceStatus(), true],
    ["ready", status(), false],
  ])("a failure in phase %s adds technical details: %s", async (_phase, current, changes) => {
    const h = createHarness({ start: false });
    h.shell.answer("refresh_device", () => current);
    h.store.start();
    await settle();
    h.shell.answer("refresh_device", () => {
      throw "Worker is restarting.";
    });
    const before = h.state().status;
    await vi.advanceTimersByTimeAsync(5_000);
    if (changes) {
      expect(h.state().status).toEqual({ ...before, technicalDetails: "Worker is restarting.", recoverable: true });
    } else {
      expect(h.state().status).toBe(before);
    }
  });
});

describe("restore watch", () => {
  it("ticks every 5 s also while the page is hidden, and ignores failures", async () => {
    const h = createHarness();
    await settle();
    h.shell.emit(STATUS_EVENT, activeStatus({ simulation: simulation({ mode: "fixed" }) }));
    h.visibility.set(false);
    h.shell.answer("refresh_device", () => {
      throw "busy";
    });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refreshCount(h)).toBe(3);
    expect(h.state().status.phase).toBe("locationActive");
  });

  it("merges its results with a stamp, which cannot clear the requirement", async () => {
    const h = createHarness();
    await settle();
    h.shell.emit(STATUS_EVENT, activeStatus({ simulation: simulation({ mode: "fixed" }) }));
    h.shell.answer("refresh_device", () => status({ message: "Poll" }));
    vi.setSystemTime(new Date("2024-05-01T10:00:30.000Z"));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.state().status.message).toBe("Poll");
    expect(h.state().status.restoreRequired).toBe(true);
    expect(h.state().lastVerifiedAt).toBe("2024-05-01T10:00:35.000Z");
  });

  it("is not armed while the real location is being restored", async () => {
    const h = createHarness();
    await settle();
    h.shell.emit(STATUS_EVENT, activeStatus({ phase: "restoringRealLocation", simulation: null }));
    await vi.advanceTimersByTimeAsync(15_000);
    expect(refreshCount(h)).toBe(1);
  });

  it("restarts its period when the phase changes", async () => {
    const h = createHarness();
    await settle();
    h.shell.emit(STATUS_EVENT, activeStatus({ phase: "applyingLocation", simulation: null }));
    await vi.advanceTimersByTimeAsync(4_000);
    h.shell.emit(STATUS_EVENT, activeStatus({ phase: "error", simulation: null }));
    await vi.advanceTimersByTimeAsync(4_000);
    expect(refreshCount(h)).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(refreshCount(h)).toBe(2);
  });
});

describe("active motion poll", () => {
  it.each([
    ["microRoute", false, 4],
    ["kovRoute", false, 4],
    ["precisionTest", false, 4],
    ["fixed", false, 0],
    ["microRoute", true, 0],
  ] as const)("mode %s, paused %s: %d requests in 4.5 s", async (mode, paused, expected) => {
    const h = createHarness();
    await settle();
    const moving = activeStatus({ simulation: simulation({ mode, paused }) });
    h.shell.answer("refresh_device", () => moving);
    h.shell.emit(STATUS_EVENT, moving);
    const before = refreshCount(h);
    await vi.advanceTimersByTimeAsync(4_500);
    expect(refreshCount(h) - before).toBe(expected);
  });

  it("pauses while the page is hidden and asks at once when it shows", async () => {
    const h = createHarness();
    await settle();
    const moving = activeStatus({ simulation: simulation({ mode: "microRoute" }) });
    h.shell.answer("refresh_device", () => moving);
    h.shell.emit(STATUS_EVENT, moving);
    h.visibility.set(false);
    const before = refreshCount(h);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(refreshCount(h)).toBe(before);
    h.visibility.set(true);
    await settle();
    expect(refreshCount(h)).toBe(before + 1);
  });

  it("keeps the simulation moving in the store", async () => {
    const h = createHarness();
    await settle();
    h.shell.emit(STATUS_EVENT, activeStatus({ simulation: simulation({ mode: "microRoute" }) }));
    h.shell.answer("refresh_device", () => activeStatus({ simulation: simulation({ mode: "microRoute", updateCount: 7 }) }));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.state().status.simulation?.updateCount).toBe(7);
  });
});

describe("theme", () => {
  it("is applied to the root and stored when the store starts and whenever it changes", async () => {
    const h = createHarness({ stored: { [STORAGE_KEYS.theme]: "Light" } });
    expect(h.root.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem(STORAGE_KEYS.theme)).toBe("dark");
    h.store.actions.toggleTheme();
    expect(h.root.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem(STORAGE_KEYS.theme)).toBe("light");
  });
});
