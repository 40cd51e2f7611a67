import { screen, within } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { describe, expect, it, vi } from "vitest";
import { deriveDeviceState } from "../device/device-state";
import type { DeviceStatus } from "../device/types";
import { STORAGE_KEYS } from "../storage/local-store";
import { INITIAL_STATUS } from "../store/constants";
import { device, noDeviceStatus, status } from "../test/fixtures";
import { renderApp } from "../test/render-app";
import { detectedGuideStep, isGuideStepComplete } from "./connection-guide-steps";

const guide = () => screen.getByRole("dialog");
const title = () => within(guide()).getByRole("heading", { level: 1 });

async function openGuide(phone: DeviceStatus) {
  const app = await renderApp({ firstRun: true, status: phone });
  await vi.waitFor(() => expect(title()).toHaveTextContent(titles[detectedGuideStep(deriveDeviceState(phone, null, true))]));
  return app;
}

const titles = [
  "Connect your iPhone",
  "Unlock and trust",
  "Enable Developer Mode",
  "Prepare developer connection",
  "Ready to choose a location",
];

const iosWithoutDeveloperMode = status({
  device: device({ developerMode: "disabled" }),
  developerImage: "notMounted",
  tunnel: "stopped",
  dvt: "stopped",
});
const unmounted = status({ developerImage: "notMounted", tunnel: "stopped", dvt: "stopped" });
const locked = status({ phase: "deviceLocked", device: device({ unlocked: false }) });

describe("detectedGuideStep", () => {
  it.each<[string, DeviceStatus, number]>([
    ["the store's first status", INITIAL_STATUS, 0],
    ["no phone", noDeviceStatus(), 0],
    ["a locked phone", locked, 1],
    ["an untrusted phone", status({ phase: "trustRequired", device: device({ paired: false }) }), 1],
    ["iOS 17 without Developer Mode", iosWithoutDeveloperMode, 2],
    ["iOS 16.0 with Developer Mode unknown", status({ device: device({ iosVersion: "16.0", developerMode: "unknown" }) }), 2],
    [
      "iOS 15 skips Developer Mode",
      status({ device: device({ iosVersion: "15.8", developerMode: "disabled" }), developerImage: "notMounted" }),
      3,
    ],
    ["iOS 15 with the image mounted", status({ device: device({ iosVersion: "15.8", developerMode: "disabled" }) }), 4],
    ["a version without leading digits passes", status({ device: device({ iosVersion: "Unknown", developerMode: "disabled" }), developerImage: "notMounted" }), 3],
    ["the image not mounted", unmounted, 3],
    ["the image mounted, tunnel stopped", status({ tunnel: "stopped", dvt: "stopped" }), 4],
    ["ready", status(), 4],
  ])("%s: %i", (_name, s, step) => {
    expect(detectedGuideStep(deriveDeviceState(s, null, true))).toBe(step);
  });

  it.each([
    [0, 0, false],
    [1, 3, true],
    [3, 3, false],
    [4, 3, false],
    [4, 4, true],
    [3, 4, true],
  ])("step %i with the phone at %i is complete: %s", (step, detected, complete) => {
    expect(isGuideStepComplete(step, detected)).toBe(complete);
  });
});

describe("connection guide", () => {
  it("first start without a phone: step 1, next step, Check again checks", async () => {
    const { shell, user } = await openGuide(noDeviceStatus());
    expect(within(guide()).getByText("Step 1 of 5", { selector: "span" })).toBeInTheDocument();
    expect(within(guide()).getByText("Next step")).toBeInTheDocument();
    expect(within(guide()).getByText("Use a USB cable and keep the iPhone connected while Quorvane checks it.")).toBeInTheDocument();
    const primary = within(guide()).getByRole("button", { name: "Check again" });
    expect(primary).toHaveFocus();
    expect(within(guide()).getByRole("button", { name: "Back" })).toBeDisabled();
    const before = shell.commands().length;
    await user.click(primary);
    expect(shell.commands().slice(before)).toEqual(["refresh_device"]);
  });

  it("a ready phone opens on the last step, detected, and Open map finishes the guide", async () => {
    const { store, user } = await openGuide(status());
    expect(within(guide()).getByText("Step 5 of 5", { selector: "span" })).toBeInTheDocument();
    expect(within(guide()).getByText("Detected")).toBeInTheDocument();
    store.actions.setView("settings");
    await user.click(within(guide()).getByRole("button", { name: "Open map" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(store.getSnapshot().view).toBe("map");
    expect(localStorage.getItem(STORAGE_KEYS.onboarding)).toBe("complete");
  });

  it("an iOS 15 phone skips Developer Mode and offers to prepare", async () => {
    const { shell, user } = await openGuide(
      status({ device: device({ iosVersion: "15.8", developerMode: "disabled" }), developerImage: "notMounted" }),
    );
    expect(title()).toHaveTextContent("Prepare developer connection");
    shell.answer("prepare_device", () => status());
    await user.click(within(guide()).getByRole("button", { name: "Prepare developer services" }));
    expect(shell.commands()).toContain("prepare_device");
  });

  it("marks passed steps and moves with Next, Back and the step buttons", async () => {
    const { user } = await openGuide(unmounted);
    const progress = within(guide()).getByRole("navigation", { name: "Step 4 of 5" });
    const buttons = within(progress).getAllByRole("button");
    expect(buttons.map((button) => button.getAttribute("aria-label"))).toEqual(
      titles.map((name, index) => `Go to step ${index + 1}: ${name}`),
    );
    expect(buttons.map((button) => button.className)).toEqual(["is-complete", "is-complete", "is-complete", "is-current", ""]);
    expect(buttons[3]).toHaveAttribute("aria-current", "step");

    await user.click(within(progress).getByRole("button", { name: "Go to step 1: Connect your iPhone" }));
    expect(title()).toHaveTextContent("Connect your iPhone");
    expect(within(guide()).getByText("Detected")).toBeInTheDocument();
    await user.click(within(guide()).getByRole("button", { name: "Next" }));
    expect(title()).toHaveTextContent("Unlock and trust");
    await user.click(within(guide()).getByRole("button", { name: "Back" }));
    expect(title()).toHaveTextContent("Connect your iPhone");
  });

  it("ahead of the phone the step reads Guide; locking the phone moves the guide back", async () => {
    const { emitStatus, user } = await openGuide(iosWithoutDeveloperMode);
    await user.click(within(guide()).getByRole("button", { name: "Go to step 4: Prepare developer connection" }));
    expect(within(guide()).getByText("Guide")).toBeInTheDocument();
    expect(within(guide()).getByRole("button", { name: "Prepare developer services" })).toBeInTheDocument();
    emitStatus(locked);
    await vi.waitFor(() => expect(title()).toHaveTextContent("Unlock and trust"));
    expect(within(guide()).getByRole("button", { name: "Check again" })).toBeInTheDocument();
  });

  it("detection moving forward moves a view behind it, not a view ahead of it", async () => {
    const { emitStatus, user } = await openGuide(locked);
    await user.click(within(guide()).getByRole("button", { name: "Go to step 1: Connect your iPhone" }));
    emitStatus(unmounted);
    await vi.waitFor(() => expect(title()).toHaveTextContent("Prepare developer connection"));

    await user.click(within(guide()).getByRole("button", { name: "Go to step 5: Ready to choose a location" }));
    emitStatus(locked);
    await vi.waitFor(() => expect(title()).toHaveTextContent("Unlock and trust"));
    await user.click(within(guide()).getByRole("button", { name: "Go to step 5: Ready to choose a location" }));
    emitStatus(unmounted);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(title()).toHaveTextContent("Ready to choose a location");
  });

  it("Developer Mode help shows only on its step and closes when the step changes", async () => {
    const { user } = await openGuide(iosWithoutDeveloperMode);
    const help = within(guide()).getByRole("button", { name: "Developer Mode still missing?" });
    expect(help).toHaveAttribute("aria-expanded", "false");
    await user.click(help);
    expect(help).toHaveAttribute("aria-expanded", "true");
    const items = within(guide()).getAllByRole("listitem");
    expect(items.map((item) => item.textContent)).toEqual([
      "Install and open Xcode once on your Mac.",
      "Connect and unlock the iPhone, then tap Trust.",
      "In Xcode, open Window \u203a Devices and Simulators and wait for the iPhone to finish preparing.",
      "Check Settings \u203a Privacy & Security \u203a Developer Mode again.",
    ]);
    await user.click(within(guide()).getByRole("button", { name: "Back" }));
    expect(within(guide()).queryByRole("button", { name: "Developer Mode still missing?" })).toBeNull();
    await user.click(within(guide()).getByRole("button", { name: "Next" }));
    expect(within(guide()).getByRole("button", { name: "Developer Mode still missing?" })).toHaveAttribute(
      "aria-expanded",
      "false",
    );
  });

  it("Why this is needed shows the step's technical text", async () => {
    const { user } = await openGuide(noDeviceStatus());
    const why = within(guide()).getByRole("button", { name: "Why this is needed" });
    const text = "Quorvane only accepts an unlocked, trusted, authorized iPhone. It never bypasses Apple security checks.";
    expect(within(guide()).queryByText(text)).toBeNull();
    await user.click(why);
    expect(why).toHaveAttribute("aria-expanded", "true");
    expect(within(guide()).getByText(text)).toBeInTheDocument();
  });

  it("the close button finishes the guide for good; Escape does nothing", async () => {
    const { user } = await openGuide(noDeviceStatus());
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await user.click(within(guide()).getByRole("button", { name: "Close connection guide" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(localStorage.getItem(STORAGE_KEYS.onboarding)).toBe("complete");
  });

  it("makes the frame inert while it is open, but not the layers drawn above it", async () => {
    const { user } = await openGuide(noDeviceStatus());
    for (const selector of [".sidebar", ".app-workspace"]) {
      expect(document.querySelector(selector)).toHaveAttribute("inert");
    }
    expect(document.querySelector(".frame-overlays")).not.toHaveAttribute("inert");
    await user.click(within(guide()).getByRole("button", { name: "Close connection guide" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    for (const selector of [".sidebar", ".app-workspace", ".frame-overlays"]) {
      expect(document.querySelector(selector)).not.toHaveAttribute("inert");
    }
  });

  it("gives the frame back as soon as it starts to close, before its exit animation ends", async () => {
    const { user } = await openGuide(noDeviceStatus());
    MotionGlobalConfig.skipAnimations = false;
    try {
      await user.click(within(guide()).getByRole("button", { name: "Close connection guide" }));
      const layer = document.querySelector<HTMLElement>(".onboarding-layer");
      expect(layer).not.toBeNull(); // still leaving
      expect(layer).toHaveAttribute("inert");
      expect(layer!.style.pointerEvents).toBe("none");
      for (const selector of [".sidebar", ".app-workspace", ".frame-overlays"]) {
        expect(document.querySelector(selector)).not.toHaveAttribute("inert");
      }
      await vi.waitFor(() => expect(document.querySelector(".onboarding-layer")).toBeNull());
    } finally {
      MotionGlobalConfig.skipAnimations = true;
    }
  });

  it("the picture follows the shown step", async () => {
    const { user } = await openGuide(unmounted);
    const picture = document.querySelector(".setup-illustration")!;
    expect(picture).toHaveClass("setup-step-3");
    expect(picture).toHaveAttribute("aria-hidden", "true");
    expect(picture.querySelector(".setup-step-index")).toHaveTextContent("04");
    const captions = [...picture.querySelectorAll(".setup-caption span")];
    expect(captions.map((caption) => [caption.textContent, caption.classList.contains("is-complete")])).toEqual([
      ["USB", true],
      ["Trust", true],
      ["Developer services", true],
      ["Map", false],
    ]);
    await user.click(within(guide()).getByRole("button", { name: "Go to step 1: Connect your iPhone" }));
    expect(picture).toHaveClass("setup-step-0");
    expect(picture.querySelector(".setup-plug")).not.toBeNull();
  });

  it("open at start, its picture's packet travels the path again after each step change", async () => {
    // The guide open at start lies in a presence that skips first animations; every element created in
    // it later was held at its end state: the packet at the end of the path, faded out.
    MotionGlobalConfig.skipAnimations = false;
    try {
      const { emitStatus } = await openGuide(noDeviceStatus());
      emitStatus(unmounted);
      await vi.waitFor(() => expect(title()).toHaveTextContent("Prepare developer connection"));
      const packet = () => document.querySelector<SVGElement>(".setup-packet")!;
      const seen: string[] = [];
      for (let sample = 0; sample < 6; sample += 1) {
        await new Promise((resolve) => setTimeout(resolve, 120));
        seen.push(`${packet().style.offsetDistance} ${packet().style.opacity}`);
      }
      const distances = seen.map((entry) => Number.parseFloat(entry));
      expect(new Set(seen).size, seen.join(", ")).toBeGreaterThan(3);
      expect(distances.some((distance) => distance > 0 && distance < 100), seen.join(", ")).toBe(true);
    } finally {
      MotionGlobalConfig.skipAnimations = true;
    }
  });
});

