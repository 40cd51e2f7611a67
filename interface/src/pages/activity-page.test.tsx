import { screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ActivityEntry } from "../storage/records";
import { STORAGE_KEYS } from "../storage/local-store";
import { captureDownloads, exportNamesSince } from "../test/downloads";
import { renderApp } from "../test/render-app";

const LOG: ActivityEntry[] = [
  { level: "error", title: "Simulation failed", detail: "Device is locked.", id: "a", timestamp: "2024-05-01T10:03:00.000Z" },
  { level: "success", title: "Simulation started", detail: "fixed started.", id: "b", timestamp: "2024-05-01T10:02:00.000Z" },
  { level: "info", title: "Device check completed", detail: "Ready.", id: "c", timestamp: "2024-05-01T10:01:00.000Z" },
  { level: "info", title: "Connection reset", detail: "Reset.", id: "d", timestamp: "2024-05-01T10:00:00.000Z" },
];

async function openActivity(log: ActivityEntry[] | null) {
  if (log) localStorage.setItem(STORAGE_KEYS.activity, JSON.stringify(log));
  const app = await renderApp();
  await app.user.click(
    within(screen.getByRole("navigation", { name: "Primary navigation" })).getByRole("button", { name: "Activity" }),
  );
  await screen.findByRole("heading", { level: 1, name: "Activity" });
  return app;
}

const tabs = () => screen.getByRole("group", { name: "Filter activity" });
const entryTitles = () =>
  within(screen.getByRole("region", { name: "Activity log" }))
    .getAllByRole("heading")
    .map((heading) => heading.textContent);
const header = () => document.querySelector<HTMLElement>(".page-header")!;

describe("Activity page", () => {
  it("lists every entry newest first with its level, detail and time", async () => {
    await openActivity(LOG);
    expect(entryTitles()).toEqual(["Simulation failed", "Simulation started", "Device check completed", "Connection reset"]);
    const first = screen.getByRole("region", { name: "Activity log" }).querySelector("article")!;
    expect(first).toHaveClass("activity-entry", "is-error");
    expect(within(first).getByText("Device is locked.")).toBeInTheDocument();
    expect(first.querySelector("time")).toHaveAttribute("datetime", "2024-05-01T10:03:00.000Z");
  });

  it.each([
    ["All", 4, ["Simulation failed", "Simulation started", "Device check completed", "Connection reset"]],
    ["Connections", 2, ["Device check completed", "Connection reset"]],
    ["Success", 1, ["Simulation started"]],
    ["Error", 1, ["Simulation failed"]],
  ])("the %s tab counts %i and shows its entries", async (label, count, titles) => {
    const { user } = await openActivity(LOG);
    const tab = within(tabs()).getByRole("button", { name: `${label} ${count}` });
    await user.click(tab);
    expect(tab).toHaveClass("is-active");
    expect(tab).toHaveAttribute("aria-pressed", "true");
    expect(entryTitles()).toEqual(titles);
  });

  it("a filter without entries says so and counts 0", async () => {
    const { user } = await openActivity(LOG);
    await user.click(within(tabs()).getByRole("button", { name: "Warning 0" }));
    expect(screen.getByText("No events in this filter")).toBeInTheDocument();
    expect(screen.getByText("Choose another event type to continue.")).toBeInTheDocument();
  });

  it("an empty log disables both actions and says nothing is recorded", async () => {
    await openActivity(null);
    expect(screen.getByText("No activity recorded")).toBeInTheDocument();
    expect(within(header()).getByRole("button", { name: "Export redacted log" })).toBeDisabled();
    expect(within(header()).getByRole("button", { name: "Clear history" })).toBeDisabled();
    expect(within(tabs()).getByRole("button", { name: "All 0" })).toBeInTheDocument();
  });

  it("exports every entry whatever the filter, without details", async () => {
    const capture = captureDownloads();
    const started = new Date();
    const { user } = await openActivity(LOG);
    await user.click(within(tabs()).getByRole("button", { name: "Error 1" }));
    await user.click(within(header()).getByRole("button", { name: "Export redacted log" }));
    const [download] = await capture.downloads();
    expect(exportNamesSince("Quorvane-activity-", started)).toContain(download.fileName);
    const exported = JSON.parse(download.text);
    expect(Object.keys(exported)).toEqual(["schemaVersion", "generatedAt", "entries"]);
    expect(exported.entries).toEqual(LOG.map(({ timestamp, level, title }) => ({ timestamp, level, title })));
    expect(download.text).not.toContain("Device is locked.");
  });

  it("Clear history asks first; Cancel keeps the log", async () => {
    const { user } = await openActivity(LOG);
    await user.click(within(header()).getByRole("button", { name: "Clear history" }));
    const dialog = screen.getByRole("dialog", { name: "Clear the activity history?" });
    expect(within(dialog).getByText("This removes the redacted events stored on this computer.")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "Cancel" })).toHaveFocus();
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(entryTitles()).toHaveLength(4);
    expect(localStorage.getItem(STORAGE_KEYS.activity)).not.toBeNull();
  });

  it("confirming removes the stored log, empties the list and closes", async () => {
    const { user } = await openActivity(LOG);
    await user.click(within(header()).getByRole("button", { name: "Clear history" }));
    const dialog = screen.getByRole("dialog", { name: "Clear the activity history?" });
    await user.click(within(dialog).getByRole("button", { name: "Clear history" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("No activity recorded")).toBeInTheDocument();
    expect(localStorage.getItem(STORAGE_KEYS.activity)).toBeNull();
  });

  it("each visit starts on All without a dialog", async () => {
    const { user } = await openActivity(LOG);
    await user.click(within(tabs()).getByRole("button", { name: "Error 1" }));
    await user.click(within(header()).getByRole("button", { name: "Clear history" }));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    const nav = screen.getByRole("navigation", { name: "Primary navigation" });
    await user.click(within(nav).getByRole("button", { name: "Devices" }));
    await screen.findByRole("heading", { level: 1, name: "Devices" });
    await user.click(within(nav).getByRole("button", { name: "Activity" }));
    await screen.findByRole("heading", { level: 1, name: "Activity" });
    expect(within(tabs()).getByRole("button", { name: "All 4" })).toHaveClass("is-active");
  });
});
