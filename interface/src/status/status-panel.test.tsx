import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { deriveDeviceState } from "../device/device-state";
import type { StoreStatus } from "../device/types";
import { INITIAL_STATUS } from "../store/constants";
import { device, simulation, status } from "../test/fixtures";
import { StatusPanel } from "./status-panel";
import { stageProgressValue, statusPresentation } from "./status-presentation";

const view = (s: StoreStatus, allReady: boolean | null = true) => deriveDeviceState(s, null, allReady);

describe("statusPresentation", () => {
  it.each<[string, StoreStatus, boolean | null, string, number, number]>([
    // name, status, allReady, tone, stage, bar value
    ["initial status", INITIAL_STATUS, null, "neutral", 0, 10],
    ["no device", status({ phase: "noDevice", device: null, progress: 0 }), true, "neutral", 0, 0],
    ["locked", status({ phase: "deviceLocked", device: device({ unlocked: false }) }), true, "attention", 1, 25],
    ["not trusted", status({ phase: "trustRequired", device: device({ paired: false }) }), true, "attention", 1, 25],
    [
      "developer mode off on iOS 17",
      status({ phase: "developerModeRequired", device: device({ developerMode: "disabled" }) }),
      true,
      "attention",
      2,
      50,
    ],
    [
      "developer mode off on iOS 15 passes to the image check",
      status({ device: device({ iosVersion: "15.8", developerMode: "disabled" }), developerImage: "notMounted", tunnel: "stopped" }),
      true,
      "attention",
      2,
      50,
    ],
    ["image mounted, tunnel stopped", status({ tunnel: "stopped", dvt: "stopped" }), true, "attention", 3, 75],
    ["ready", status(), true, "success", 4, 100],
    [
      "active simulation",
      status({ phase: "locationActive", restoreRequired: true, simulation: simulation() }),
      true,
      "active",
      4,
      100,
    ],
    ["error", status({ phase: "error" }), true, "danger", 3, 75],
    ["busy preparing shows the operation's progress", status({ phase: "preparingDeveloperServices", progress: 30 }), true, "progress", 3, 30],
    ["restoring", status({ phase: "restoringRealLocation", restoreRequired: true, progress: 45 }), true, "progress", 3, 45],
  ])("%s", (_name, s, allReady, tone, stage, bar) => {
    const v = view(s, allReady);
    const presentation = statusPresentation(v);
    expect(presentation.tone).toBe(tone);
    expect(presentation.stage).toBe(stage);
    expect(stageProgressValue(v, presentation.stage)).toBe(bar);
    expect(presentation.title).toBe(v.readiness.title);
    expect(presentation.primaryLabel).toBe(v.readiness.actionLabel);
  });
});

describe("StatusPanel", () => {
  it("with the initial status shows no stage bar and no actions", () => {
    render(<StatusPanel state={view(INITIAL_STATUS, null)} />);
    const panel = screen.getByRole("status");
    expect(panel).toHaveClass("status-panel");
    expect(panel.className).not.toMatch(/tone-/);
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.getByRole("heading", { name: "Connect your iPhone" })).toBeInTheDocument();
  });

  it("a paused active simulation uses the danger button", async () => {
    const primary = vi.fn();
    render(
      <StatusPanel
        state={view(status({ phase: "locationActive", restoreRequired: true, simulation: simulation({ paused: true }) }))}
        primaryAction={primary}
      />,
    );
    expect(screen.getByRole("status")).toHaveClass("tone-active");
    const button = screen.getByRole("button", { name: "Stop and restore" });
    expect(button).toHaveClass("button", "button-danger");
    await userEvent.click(button);
    expect(primary).toHaveBeenCalledOnce();
  });

  it("an error is announced assertively and names the unavailable developer connection", () => {
    render(<StatusPanel state={view(status({ phase: "error", tunnel: "error" }))} />);
    const panel = screen.getByRole("alert");
    expect(panel).toHaveAttribute("aria-live", "assertive");
    expect(panel).toHaveClass("tone-danger");
    expect(within(panel).getByText("iPhone 15 · iOS 17.4.1 · Developer connection unavailable")).toBeInTheDocument();
  });

  it("an idle developer connection shows stage 3 at 75 percent", () => {
    render(<StatusPanel state={view(status({ tunnel: "stopped", dvt: "stopped" }))} />);
    const bar = screen.getByRole("progressbar", { name: "Connection progress: 75 percent" });
    expect(bar).toHaveAttribute("aria-valuenow", "75");
    const items = screen.getAllByRole("listitem");
    expect(items.map((item) => item.classList.contains("is-complete"))).toEqual([true, true, true, false]);
    expect(screen.getByRole("status")).toHaveClass("tone-attention");
  });

  it("ready completes every stage and shows the check badge", () => {
    const { container } = render(<StatusPanel state={view(status())} />);
    expect(screen.getByRole("progressbar", { name: "Connection progress: 100 percent" })).toBeInTheDocument();
    expect(screen.getAllByRole("listitem").every((item) => item.classList.contains("is-complete"))).toBe(true);
    expect(container.querySelector(".status-check")).not.toBeNull();
  });

  it("while busy the bar follows the operation and the buttons are disabled with a spinner", () => {
    render(
      <StatusPanel
        state={view(status({ phase: "applyingLocation", progress: 86.4 }))}
        primaryAction={() => undefined}
        secondaryAction={() => undefined}
        secondaryLabel="Reset connection"
        primaryLabel="Cancel now"
        busy
      />,
    );
    const bar = screen.getByRole("progressbar", { name: "Connection progress: 86 percent" });
    expect(bar).toHaveAttribute("aria-valuenow", "86.4");
    const primary = screen.getByRole("button", { name: "Cancel now" });
    expect(primary).toBeDisabled();
    expect(primary.querySelector(".spin")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Reset connection" })).toBeDisabled();
  });

  it("technical details open on request and stay open across a change of level", async () => {
    const { rerender } = render(
      <StatusPanel state={view({ ...status({ phase: "error", technicalDetails: "Worker exited (code 3)." }), recoverable: true })} />,
    );
    const toggle = screen.getByRole("button", { name: "Technical details" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    expect(toggle).toHaveTextContent("Technical details +");
    expect(screen.queryByText("Worker exited (code 3).")).toBeNull();
    await userEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    expect(toggle).toHaveTextContent("Technical details \u2212");
    expect(screen.getByText("Worker exited (code 3).")).toBeInTheDocument();

    rerender(<StatusPanel state={view(status({ phase: "noDevice", device: null, technicalDetails: "Later failure." }))} />);
    expect(screen.getByText("Later failure.")).toBeInTheDocument();
  });

  it("a status without technical details has no disclosure", () => {
    render(<StatusPanel state={view(status())} />);
    expect(screen.queryByRole("button", { name: /Technical details/ })).toBeNull();
  });
});
