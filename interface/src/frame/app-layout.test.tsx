import { act, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppProvider, useApp } from "../store/app-provider";
import { activeStatus, device, noDeviceStatus, simulation, status } from "../test/fixtures";
import { renderApp } from "../test/render-app";
import { bannerModeLabel } from "./active-banner";

const topBar = () => document.querySelector<HTMLElement>("header.topbar")!;

describe("sidebar and pages", () => {
  it("lists the five pages, marks the current one and switches pages", async () => {
    const { user } = await renderApp();
    const nav = screen.getByRole("navigation", { name: "Primary navigation" });
    const items = within(nav).getAllByRole("button").slice(1);
    expect(items.map((item) => item.getAttribute("aria-label"))).toEqual([
      "Map",
      "Devices",
      "Favorites",
      "Activity",
      "Settings",
    ]);
    expect(within(nav).getByRole("button", { name: "Map" })).toHaveAttribute("aria-current", "page");
    expect(screen.getByRole("heading", { level: 1, name: "Choose location" })).toBeInTheDocument();

    await user.click(within(nav).getByRole("button", { name: "Devices" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Devices" })).toBeInTheDocument();
    expect(screen.queryByRole("heading", { level: 1, name: "Choose location" })).toBeNull();
    expect(within(nav).getByRole("button", { name: "Devices" })).toHaveAttribute("aria-current", "page");
    expect(within(nav).getByRole("button", { name: "Map" })).not.toHaveAttribute("aria-current");

    await user.click(within(nav).getByRole("button", { name: "Open map" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Choose location" })).toBeInTheDocument();
  });

  it("offers a skip link to the main content", async () => {
    await renderApp();
    expect(screen.getByRole("link", { name: "Skip to content" })).toHaveAttribute("href", "#main-content");
    expect(screen.getByRole("main")).toHaveAttribute("id", "main-content");
  });
});

describe("top bar", () => {
  it("shows the readiness, the phone and the theme switch", async () => {
    const { user } = await renderApp();
    const header = topBar();
    expect(within(header).getByText("Ready")).toBeInTheDocument();
    expect(within(header).getByText("Test iPhone")).toBeInTheDocument();
    expect(within(header).getByText("iOS 17.4.1")).toBeInTheDocument();
    expect(header.querySelector(".status-dot")).toHaveClass("is-online");

    expect(document.documentElement).toHaveAttribute("data-theme", "dark");
    await user.click(within(header).getByRole("button", { name: "Use light theme" }));
    expect(document.documentElement).toHaveAttribute("data-theme", "light");
    expect(within(header).getByRole("button", { name: "Use dark theme" })).toBeInTheDocument();
  });

  it("without a phone says so; with a partial identity hides the version", async () => {
    const { emitStatus } = await renderApp({ status: status({ phase: "noDevice", device: null }) });
    const header = topBar();
    expect(within(header).getByText("No iPhone connected")).toBeInTheDocument();
    expect(within(header).getByText("Connect your iPhone")).toBeInTheDocument();
    emitStatus(status({ phase: "deviceDetected", device: device({ id: "x", maskedUdid: "other", iosVersion: "Unknown", name: "Desk phone" }) }));
    expect(within(header).getByText("Desk phone")).toBeInTheDocument();
    expect(within(header).queryByText(/^iOS/)).toBeNull();
  });

  it("opens the connection guide, which closes for good", async () => {
    const { user } = await renderApp();
    await user.click(screen.getByRole("button", { name: "Open connection guide" }));
    const guide = await screen.findByRole("dialog");
    await user.click(within(guide).getByRole("button", { name: "Close connection guide" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the guide opens by itself on the first run", async () => {
    // Without a phone the guide stays on its first step.
    await renderApp({ firstRun: true, status: noDeviceStatus() });
    expect(screen.getByRole("dialog", { name: "Connect your iPhone" })).toBeInTheDocument();
  });
});

describe("active banner", () => {
  it("shows the running simulation and marks the top bar", async () => {
    const { emitStatus } = await renderApp();
    expect(screen.queryByRole("region", { name: "Simulated location active" })).toBeNull();
    emitStatus(activeStatus({ simulation: simulation({ mode: "microRoute", updateCount: 1, label: "Plaza" }) }));
    const banner = screen.getByRole("region", { name: "Simulated location active" });
    expect(within(banner).getByText("Plaza")).toBeInTheDocument();
    expect(within(banner).getByText("Micro Route")).toBeInTheDocument();
    expect(within(banner).getByText("1 updates")).toBeInTheDocument();
    expect(topBar()).toHaveClass("is-active");
    expect(topBar().querySelector(".status-dot")).toHaveClass("is-simulating");

    emitStatus(activeStatus({ simulation: simulation({ paused: true }) }));
    expect(within(banner).getByText("Updates paused")).toBeInTheDocument();
  });

  it.each([
    ["deviceDetected", false],
    ["locationActive", false],
    ["applyingLocation", true],
    ["restoringRealLocation", true],
  ] as const)("Stop and restore in phase %s is disabled: %s", async (phase, disabled) => {
    const { emitStatus } = await renderApp();
    emitStatus(activeStatus({ phase }));
    const button = screen.getByRole("button", { name: "Stop and restore" });
    if (disabled) expect(button).toBeDisabled();
    else expect(button).toBeEnabled();
  });

  it("Stop and restore stops the simulation and the banner leaves", async () => {
    const { emitStatus, shell, user } = await renderApp();
    emitStatus(activeStatus());
    shell.answer("stop_simulation", () => status({ message: "Restored." }));
    await user.click(screen.getByRole("button", { name: "Stop and restore" }));
    expect(shell.commands()).toContain("stop_simulation");
    await vi.waitFor(() => expect(screen.queryByRole("region", { name: "Simulated location active" })).toBeNull());
  });

  it.each([
    ["precisionTest", "Precision Test"],
    ["microRoute", "Micro Route"],
    ["kovRoute", "Kov Route"],
    ["fixed", "Fixed"],
    ["somethingNew", "Fixed"],
  ])("mode %s is labelled %s", (mode, label) => {
    expect(bannerModeLabel(mode)).toBe(label);
  });
});

describe("banner clock", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("counts against the current clock: 59:59, then 1h 0m", async () => {
    const start = Date.parse("2024-05-01T10:00:00Z");
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(start + 3_599_000);
    const { emitStatus } = await renderApp();
    emitStatus(activeStatus({ simulation: simulation({ startedAt: "2024-05-01T10:00:00Z" }) }));
    const banner = screen.getByRole("region", { name: "Simulated location active" });
    expect(within(banner).getByText("59:59")).toHaveAttribute("datetime", "2024-05-01T10:00:00Z");
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(within(banner).getByText("1h 0m")).toBeInTheDocument();
  });
});

describe("useApp", () => {
  function Probe() {
    useApp();
    return null;
  }

  it("outside AppProvider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow("useApp must be used within AppProvider");
  });

  it("inside AppProvider gives the store", () => {
    function Title() {
      return <p>{useApp().deviceState.readiness.title}</p>;
    }
    render(
      <AppProvider>
        <Title />
      </AppProvider>,
    );
    expect(screen.getByText("Connect your iPhone")).toBeInTheDocument();
  });
});
