import { act, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deriveDeviceState } from "../device/device-state";
import type { EnvironmentReport, StoreStatus } from "../device/types";
import type { FakeShell } from "../test/fake-shell";
import { captureDownloads, exportNamesSince } from "../test/downloads";
import { activeStatus, device, noDeviceStatus, report, simulation, status } from "../test/fixtures";
import { renderApp, type RenderAppOptions } from "../test/render-app";
import { settle } from "../test/store-harness";
import { devicesPrimaryAction } from "./devices-page";

async function openDevices(options: RenderAppOptions = {}) {
  const app = await renderApp(options);
  await app.user.click(
    within(screen.getByRole("navigation", { name: "Primary navigation" })).getByRole("button", { name: "Devices" }),
  );
  await screen.findByRole("heading", { level: 1, name: "Devices" });
  return app;
}

function facts(): Record<string, string> {
  const list = screen.getByTestId("device-readiness-facts");
  const result: Record<string, string> = {};
  for (const term of within(list).getAllByRole("term")) {
    result[term.textContent ?? ""] = term.nextElementSibling?.textContent ?? "";
  }
  return result;
}

const toolbar = () => document.querySelector<HTMLElement>(".device-toolbar")!;
const setupCard = () => screen.getByRole("region", { name: "Setup health" });

describe("device card", () => {
  it("shows the selected phone and every fact in order", async () => {
    await openDevices();
    expect(screen.getByRole("heading", { level: 2, name: "Test iPhone" })).toBeInTheDocument();
    expect(screen.getByText("iPhone 15 · USB connected")).toBeInTheDocument();
    const shown = facts();
    expect(Object.keys(shown)).toEqual([
      "Model",
      "iOS",
      "Identifier",
      "Connection",
      "Pairing",
      "Trust",
      "Lock state",
      "Developer Mode",
      "Developer image",
      "Tunnel",
      "DVT",
      "Simulation",
      "Restore",
      "Last verified",
    ]);
    expect(shown).toMatchObject({
      Model: "iPhone 15",
      iOS: "17.4.1",
      Identifier: "000081\u2022\u2022\u2022\u2022\u2022\u20221234",
      Connection: "USB connected",
      Pairing: "Paired",
      Trust: "Trusted",
      "Lock state": "Unlocked",
      "Developer Mode": "Enabled",
      "Developer image": "Mounted",
      Tunnel: "Running",
      DVT: "Ready",
      Simulation: "Inactive",
      Restore: "Not required",
    });
    expect(shown["Last verified"]).not.toBe("Not yet checked");
  });

  it("without a phone says how to connect one", async () => {
    await openDevices({ status: noDeviceStatus() });
    expect(screen.getByRole("heading", { level: 2, name: "No iPhone connected" })).toBeInTheDocument();
    expect(screen.getByText("Connect with USB, unlock the device, and tap Trust.")).toBeInTheDocument();
    expect(facts()).toMatchObject({
      Model: "\u2014",
      iOS: "Checking\u2026",
      Identifier: "\u2014",
      Connection: "Disconnected",
      Pairing: "Unknown",
      Trust: "Unknown",
      "Lock state": "Unknown",
      "Developer image": "Unknown",
      Tunnel: "Stopped",
    });
  });

  it("a placeholder model hides a known iOS version", async () => {
    await openDevices({ status: status({ device: device({ model: "iPhone" }) }) });
    expect(facts().iOS).toBe("Checking\u2026");
  });

  it("an unmounted image and a paired-but-locked phone read as labels", async () => {
    await openDevices({
      status: status({ phase: "deviceLocked", device: device({ unlocked: false, paired: false }), developerImage: "notMounted", tunnel: "notRequired" }),
    });
    expect(facts()).toMatchObject({
      Pairing: "Not paired",
      Trust: "Required",
      "Lock state": "Locked",
      "Developer image": "Not Mounted",
      Tunnel: "Not required",
    });
  });
});

describe("what the card does not know", () => {
  // The identity the backend gives a phone it could not read yet.
  const placeholder = { name: "Connected iPhone", model: "iPhone", productType: "Unknown", iosVersion: "Unknown", developerMode: "unknown" } as const;

  it.each([
    [
      "a locked phone known only by its placeholder",
      status({ phase: "deviceLocked", device: device({ ...placeholder, paired: false, unlocked: false }), developerImage: "unknown" }),
      { Model: "iPhone", iOS: "Checking\u2026", Pairing: "Unknown", Trust: "Unknown", "Lock state": "Locked", "Developer Mode": "Unknown" },
    ],
    [
      "an unlocked phone that asks for trust",
      status({ phase: "trustRequired", device: device({ ...placeholder, paired: false }), developerImage: "unknown" }),
      { Model: "iPhone", iOS: "Checking\u2026", Pairing: "Not paired", Trust: "Required", "Lock state": "Unlocked", "Developer Mode": "Unknown" },
    ],
  ])("%s", async (_case, input, expected) => {
    await openDevices({ status: input });
    expect(screen.getByRole("heading", { level: 2, name: "Connected iPhone" })).toBeInTheDocument();
    expect(facts()).toMatchObject(expected);
  });

  const HELD = "Quorvane is closing or installing an app update. Wait for it to finish, then try again.";
  it.each([
    ["no phone connected", { status: noDeviceStatus() }, "No iPhone connected"],
    [
      "a recovery marker with no phone connected",
      { status: noDeviceStatus({ phase: "error", restoreRequired: true, message: "Reconnect the iPhone to restore its real location." }) },
      "No iPhone connected",
    ],
    [
      "the page's own check failed",
      { script: (shell: FakeShell) => shell.answer("refresh_device", () => {
        throw new Error("The device worker stopped.");
      }) },
      "No iPhone connected",
    ],
    [
      "the page's own check refused while an update installs",
      { script: (shell: FakeShell) => shell.answer("refresh_device", () => {
        throw HELD;
      }) },
      "iPhone not checked",
    ],
  ])("heading without a phone: %s", async (_case, options, heading) => {
    await openDevices(options);
    expect(screen.getByRole("heading", { level: 2, name: heading })).toBeInTheDocument();
    expect(document.querySelector(".topbar-device")).toHaveTextContent(heading);
  });

  it("with several phones and none chosen, the card and the top bar say so", async () => {
    const SEVERAL = "More than one iPhone is connected. Disconnect the others, then choose Check again.";
    await openDevices({ status: status({ phase: "error", device: null, message: SEVERAL }) });
    expect(screen.getByRole("heading", { level: 2, name: "More than one iPhone connected" })).toBeInTheDocument();
    expect(screen.getByText("Disconnect the others, then choose Check again.")).toBeInTheDocument();
    expect(document.querySelector(".topbar-device")).toHaveTextContent("More than one iPhone connected");
    expect(screen.queryByText("No iPhone connected")).toBeNull();
  });
});

describe("restore", () => {
  it("a required restore without a simulation: potentially active, Stop and restore offered, repair blocked", async () => {
    const { shell, user } = await openDevices({
      status: status({ phase: "error", restoreRequired: true, message: "Interrupted." }),
    });
    expect(facts().Simulation).toBe("Potentially active");
    expect(facts().Restore).toBe("Failed");
    const repair = within(setupCard()).getByRole("button", { name: "Repair setup" });
    expect(repair).toBeDisabled();
    expect(repair).toHaveAttribute("title", "Restore the location request before repairing setup.");

    shell.answer("stop_simulation", () => status({ message: "Restored." }));
    await user.click(within(toolbar()).getByRole("button", { name: "Stop and restore" }));
    expect(shell.commands()).toContain("stop_simulation");
    await vi.waitFor(() => expect(within(toolbar()).queryByRole("button", { name: "Stop and restore" })).toBeNull());
    expect(facts().Restore).toBe("Not required");
  });

  it("while the real location is being restored every restore button is disabled", async () => {
    const { shell, user } = await openDevices({ status: activeStatus() });
    expect(facts().Simulation).toBe("Active");
    shell.answer("stop_simulation", "manual");
    await user.click(within(toolbar()).getByRole("button", { name: "Stop and restore" }));
    expect(within(toolbar()).getByRole("button", { name: "Stop and restore" })).toBeDisabled();
    const panel = screen.getByRole("status", { name: "" });
    expect(within(panel).getByRole("button", { name: "Stop and restore" })).toBeDisabled();
    expect(within(panel).getByRole("button", { name: "Connection guide" })).toBeDisabled();
    expect(facts().Restore).toBe("Restoring");
  });
});

describe("toolbar", () => {
  it("offers Cancel operation while a cancelable operation runs", async () => {
    const { emitStatus, shell, user } = await openDevices();
    expect(within(toolbar()).queryByRole("button", { name: "Cancel operation" })).toBeNull();
    emitStatus(status({ phase: "preparingDeveloperServices", developerImage: "mounting", progress: 30 }));
    expect(within(toolbar()).getByRole("button", { name: "Check again" })).toBeDisabled();
    shell.answer("stop_tunnel", () => status());
    await user.click(within(toolbar()).getByRole("button", { name: "Cancel operation" }));
    expect(shell.commands()).toContain("stop_tunnel");
  });

  it("Check again refreshes and is disabled while the check runs", async () => {
    const { shell, user } = await openDevices();
    shell.answer("refresh_device", "manual");
    const check = within(toolbar()).getByRole("button", { name: "Check again" });
    await user.click(check);
    expect(check).toBeDisabled();
    expect(check.querySelector(".spin")).not.toBeNull();
    await act(async () => {
      shell.pending("refresh_device").resolve(status({ message: "Checked." }));
      await settle();
    });
    expect(check).toBeEnabled();
  });

  it("opens the connection guide", async () => {
    const { user } = await openDevices();
    await user.click(within(toolbar()).getByRole("button", { name: "Open connection guide" }));
    expect(await screen.findByRole("dialog")).toHaveAttribute("aria-labelledby", "onboarding-step-title");
  });
});

describe("setup health", () => {
  const checks: EnvironmentReport = {
    platform: "Linux x86_64",
    pythonVersion: "3.12.1",
    pymobiledeviceVersion: "10.3.0",
    allReady: false,
    checks: [
      { id: "python", label: "Python", status: "ready", detail: "Private runtime 3.12.1." },
      { id: "pymobiledevice3", label: "pymobiledevice3", status: "warning", detail: "Old build." },
      { id: "appleDriver", label: "Apple USB driver", status: "missing", detail: "Not found.", action: "Install it." },
    ],
  };

  it("shows one tile per check in order, with its status and action", async () => {
    await openDevices({ script: (shell) => shell.answer("environment_report", () => checks) });
    const tiles = setupCard().querySelectorAll(".dependency-item");
    expect([...tiles].map((tile) => tile.className)).toEqual([
      "dependency-item is-ready",
      "dependency-item is-warning",
      "dependency-item is-missing",
    ]);
    expect(within(tiles[2] as HTMLElement).getByText("Apple USB driver")).toBeInTheDocument();
    expect(within(tiles[2] as HTMLElement).getByText("Action: Install it.")).toBeInTheDocument();
    expect(within(tiles[0] as HTMLElement).queryByText(/^Action:/)).toBeNull();
    expect(within(setupCard()).getByText("Platform: Linux x86_64 · pymobiledevice3 10.3.0")).toBeInTheDocument();
  });

  it("without a report shows the placeholder and an unchecked platform", async () => {
    await openDevices({ script: (shell) => shell.answer("environment_report", "manual") });
    expect(within(setupCard()).getByRole("status", { name: "Checking dependencies" })).toBeInTheDocument();
    expect(within(setupCard()).getByText("Platform: Checking\u2026 · pymobiledevice3 not detected")).toBeInTheDocument();
  });

  it("Repair setup repairs and shows the fresh report", async () => {
    const { shell, user } = await openDevices();
    shell.answer("repair_setup", () => checks);
    await user.click(within(setupCard()).getByRole("button", { name: "Repair setup" }));
    expect(shell.commands()).toContain("repair_setup");
    await vi.waitFor(() => expect(setupCard().querySelectorAll(".dependency-item")).toHaveLength(3));
  });

  it("Reset reads Resetting… and is disabled until the reset ends", async () => {
    const { shell, user } = await openDevices();
    shell.answer("reset_connection", "manual");
    await user.click(within(setupCard()).getByRole("button", { name: "Reset Quorvane connection" }));
    const button = within(setupCard()).getByRole("button", { name: "Resetting\u2026" });
    expect(button).toBeDisabled();
    await act(async () => {
      shell.pending("reset_connection").resolve(status({ message: "Reset." }));
      await settle();
    });
    expect(within(setupCard()).getByRole("button", { name: "Reset Quorvane connection" })).toBeEnabled();
  });

  it("exports the diagnostics report under today's UTC date", async () => {
    const capture = captureDownloads();
    const started = new Date();
    const { user } = await openDevices();
    await user.click(within(setupCard()).getByRole("button", { name: "Export diagnostics" }));
    const [download] = await capture.downloads();
    expect(exportNamesSince("Quorvane-diagnostics-", started)).toContain(download.fileName);
    const exported = JSON.parse(download.text);
    expect(exported).toMatchObject({ schemaVersion: 1, readiness: "ready", connection: "usb", platform: "Linux x86_64" });
    expect(exported.identity).toEqual({
      model: "iPhone 15",
      iosVersion: "17.4.1",
      identifier: "000081\u2022\u2022\u2022\u2022\u2022\u20221234",
    });
    expect(download.text).not.toContain("Test iPhone");
  });
});

describe("status panel primary action", () => {
  type Action = "stopSimulation" | "cancelOperation" | "repairSetup" | "prepareDevice" | "openMap" | "refresh";
  const idle = status({ tunnel: "stopped", dvt: "stopped" });
  it.each<[string, StoreStatus, EnvironmentReport | null, Action]>([
    ["a required restore", activeStatus({ simulation: simulation({ paused: true }) }), report(), "stopSimulation"],
    ["a required restore wins over a broken setup", status({ phase: "error", restoreRequired: true }), report(false), "stopSimulation"],
    ["a cancelable operation", status({ phase: "applyingLocation" }), report(), "cancelOperation"],
    ["a setup that needs repair", status(), report(false), "repairSetup"],
    ["an unmounted image", status({ developerImage: "notMounted", tunnel: "stopped", dvt: "stopped" }), report(), "prepareDevice"],
    ["an idle developer connection", idle, report(), "openMap"],
    ["a ready phone", status(), report(), "openMap"],
    ["no phone", noDeviceStatus(), report(), "refresh"],
    ["no report yet", status(), null, "refresh"],
    ["a locked phone", status({ phase: "deviceLocked", device: device({ unlocked: false }) }), report(), "refresh"],
  ])("%s: %s", (_name, s, environment, expected) => {
    const app = {
      stopSimulation: vi.fn(async () => true),
      cancelOperation: vi.fn(async () => undefined),
      repairSetup: vi.fn(async () => undefined),
      prepareDevice: vi.fn(async () => true),
      setView: vi.fn(),
      refresh: vi.fn(async () => undefined),
    };
    devicesPrimaryAction(deriveDeviceState(s, null, environment?.allReady ?? null), environment, app)();
    const called = Object.entries(app)
      .filter(([, fn]) => fn.mock.calls.length > 0)
      .map(([name]) => name);
    if (expected === "openMap") {
      expect(called).toEqual(["setView"]);
      expect(app.setView).toHaveBeenCalledWith("map");
    } else {
      expect(called).toEqual([expected]);
    }
  });

  it("with an unmounted image the panel offers to prepare, and pressing it prepares", async () => {
    const { shell, user } = await openDevices({
      status: status({ developerImage: "notMounted", tunnel: "stopped", dvt: "stopped" }),
    });
    shell.answer("prepare_device", () => status());
    await user.click(screen.getByRole("button", { name: "Prepare developer services" }));
    expect(shell.commands()).toContain("prepare_device");
  });

  it("with an idle developer connection the panel sends the user to the map", async () => {
    const { user } = await openDevices({ status: status({ tunnel: "stopped", dvt: "stopped" }) });
    await user.click(screen.getByRole("button", { name: "Start simulation" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Choose location" })).toBeInTheDocument();
  });
});
