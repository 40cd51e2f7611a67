import { act, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../storage/local-store";
import type { ActivityEntry, FavoriteLocation, RecentLocation } from "../storage/records";
import { captureDownloads, exportNamesSince } from "../test/downloads";
import { status } from "../test/fixtures";
import { renderApp, type RenderAppOptions } from "../test/render-app";
import { settle } from "../test/store-harness";
import { LEGAL_TEXTS } from "./settings-page";

const place = { latitude: 41.3874, longitude: 2.1686, label: "Plaza" };
const FAVORITES: FavoriteLocation[] = [{ ...place, id: "f1", createdAt: "2024-05-01T10:00:00.000Z" }];
const RECENTS: RecentLocation[] = [
  { ...place, id: "r1", usedAt: "2024-05-01T10:00:00.000Z" },
  { ...place, latitude: 41, id: "r2", usedAt: "2024-05-01T09:00:00.000Z" },
];
const ACTIVITY: ActivityEntry[] = [
  { level: "info", title: "Device check completed", detail: "Ready.", id: "a1", timestamp: "2024-05-01T10:00:00.000Z" },
];

function store(values: Record<string, unknown>) {
  for (const [key, value] of Object.entries(values)) {
    localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));
  }
}

async function openSettings(options: RenderAppOptions = {}) {
  const app = await renderApp(options);
  await app.user.click(
    within(screen.getByRole("navigation", { name: "Primary navigation" })).getByRole("button", { name: "Settings" }),
  );
  await screen.findByRole("heading", { level: 1, name: "Settings" });
  return app;
}

const card = (title: string) => screen.getByRole("heading", { name: title }).closest<HTMLElement>("article")!;
const localData = () => screen.getByRole("region", { name: "Local data" });
const toast = () => screen.getByRole("status", { name: "" });

describe("General", () => {
  it("the theme card switches the theme and always offers the other one", async () => {
    const { user } = await openSettings();
    const appearance = card("Appearance");
    expect(document.documentElement).toHaveAttribute("data-theme", "dark");
    await user.click(within(appearance).getByRole("button", { name: "Use light theme" }));
    expect(document.documentElement).toHaveAttribute("data-theme", "light");
    expect(localStorage.getItem(STORAGE_KEYS.theme)).toBe("light");
    expect(within(appearance).getByRole("button", { name: "Use dark theme" })).toBeInTheDocument();
  });

  it("the default mode is saved and applied to the next simulation", async () => {
    const { store: appStore, user } = await openSettings();
    const select = within(card("Default mode")).getByRole("combobox", { name: "Default simulation mode" });
    expect([...select.querySelectorAll("option")].map((option) => [option.value, option.textContent])).toEqual([
      ["fixed", "Fixed"],
      ["precisionTest", "Precision"],
      ["microRoute", "Micro Route"],
      ["kovRoute", "Kov Route"],
    ]);
    await user.selectOptions(select, "microRoute");
    expect(localStorage.getItem(STORAGE_KEYS.defaultSimulationMode)).toBe("microRoute");
    expect(appStore.getSnapshot().simulationConfig.mode).toBe("microRoute");
    expect(select).toHaveValue("microRoute");
  });

  it("Use current point is disabled while the target is the default", async () => {
    await openSettings();
    const defaults = card("Default location");
    expect(within(defaults).getByText("Required test center · 42.3916, 1.8135")).toBeInTheDocument();
    expect(within(defaults).getByRole("button", { name: "Use current point" })).toBeDisabled();
  });

  it("Use current point makes the target the default and says so until dismissed", async () => {
    store({ [STORAGE_KEYS.selectedLocation]: place });
    const { user } = await openSettings();
    const defaults = card("Default location");
    await user.click(within(defaults).getByRole("button", { name: "Use current point" }));
    expect(within(defaults).getByText("Plaza · 41.3874, 2.1686")).toBeInTheDocument();
    expect(within(defaults).getByRole("button", { name: "Use current point" })).toBeDisabled();
    expect(toast()).toHaveTextContent("The current map point is now your default.");
    await user.click(within(toast()).getByRole("button", { name: "Dismiss notification" }));
    await vi.waitFor(() => expect(screen.queryByText("The current map point is now your default.")).toBeNull());
  });

  it("Open setup guide opens the connection guide", async () => {
    const { user } = await openSettings();
    await user.click(within(card("iPhone setup")).getByRole("button", { name: "Open setup guide" }));
    expect(await screen.findByRole("dialog")).toHaveAttribute("aria-labelledby", "onboarding-step-title");
  });
});

describe("Map and connection", () => {
  const block = () => screen.getByText("Map and connection").closest("details")!;

  it("is closed at first and saves the map provider", async () => {
    const { user } = await openSettings();
    expect(block().open).toBe(false);
    await user.click(screen.getByText("Map and connection"));
    expect(block().open).toBe(true);
    const select = within(block()).getByRole("combobox", { name: "Map provider preference" });
    expect(select).toHaveValue("automatic");
    await user.selectOptions(select, "fallback");
    expect(localStorage.getItem(STORAGE_KEYS.mapProvider)).toBe("fallback");
    expect(select).toHaveValue("fallback");
  });

  it("applies the patient profile in the backend before it saves and shows it", async () => {
    const { shell, user } = await openSettings();
    shell.answer("configure_timeouts", "manual");
    const select = within(block()).getByRole("combobox", { name: "Device timeout profile" });
    await user.selectOptions(select, "patient");
    expect(shell.pending("configure_timeouts").args).toEqual({ profile: "patient" });
    expect(select).toHaveValue("standard");
    await act(async () => {
      shell.pending("configure_timeouts").resolve(null);
      await settle();
    });
    expect(select).toHaveValue("patient");
    expect(localStorage.getItem(STORAGE_KEYS.timeoutProfile)).toBe("patient");
  });

  it("a profile the backend refuses is neither saved nor shown", async () => {
    const { shell, user } = await openSettings();
    shell.answer("configure_timeouts", () => {
      throw "Quorvane is closing or installing an app update. Wait for it to finish, then try again.";
    });
    const select = within(block()).getByRole("combobox", { name: "Device timeout profile" });
    await user.selectOptions(select, "patient");
    await act(settle);
    expect(select).toHaveValue("standard");
    expect(localStorage.getItem(STORAGE_KEYS.timeoutProfile)).toBeNull();
  });
});

describe("Local data", () => {
  beforeEach(() => {
    store({ [STORAGE_KEYS.favorites]: FAVORITES, [STORAGE_KEYS.recents]: RECENTS, [STORAGE_KEYS.activity]: ACTIVITY });
  });

  it("counts each list and their sum", async () => {
    await openSettings();
    const names = within(localData())
      .getAllByRole("button")
      .map((button) => button.textContent);
    expect(names).toEqual(["Recent2", "Favorites1", "Activity1", "Delete all4"]);
  });

  it.each([
    ["Recent", "Delete all recent locations from this computer?", STORAGE_KEYS.recents, "The selected local data was deleted."],
    ["Favorites", "Delete all favorite locations from this computer?", STORAGE_KEYS.favorites, "The selected local data was deleted."],
    ["Activity", "Delete the local activity log?", STORAGE_KEYS.activity, "The selected local data was deleted."],
    [
      "Delete all",
      "Delete history, favorites, logs, and local Quorvane preferences?",
      STORAGE_KEYS.selectedLocation,
      "All local Quorvane data was deleted.",
    ],
  ])("%s asks %s and deletes", async (title, question, key, notice) => {
    store({ [STORAGE_KEYS.selectedLocation]: place });
    const { user } = await openSettings();
    await user.click(within(localData()).getByRole("button", { name: new RegExp(`^${title}`) }));
    const dialog = screen.getByRole("dialog", { name: question });
    expect(within(dialog).getByText("Delete local data")).toBeInTheDocument();
    expect(within(dialog).getByText("This action cannot be undone.")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "Cancel" })).toHaveFocus();
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(localStorage.getItem(key)).toBeNull();
    expect(toast()).toHaveTextContent(notice);
  });

  it("after Delete all every count is 0", async () => {
    const { user } = await openSettings();
    await user.click(within(localData()).getByRole("button", { name: /^Delete all/ }));
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    const names = within(localData())
      .getAllByRole("button")
      .map((button) => button.textContent);
    expect(names).toEqual(["Recent0", "Favorites0", "Activity0", "Delete all0"]);
  });

  it.each(["Cancel", "Escape"])("%s closes the dialog without deleting", async (how) => {
    const { user } = await openSettings();
    await user.click(within(localData()).getByRole("button", { name: /^Favorites/ }));
    const dialog = screen.getByRole("dialog");
    if (how === "Escape") await user.keyboard("{Escape}");
    else await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(localStorage.getItem(STORAGE_KEYS.favorites)).not.toBeNull();
  });

  it("Delete all with nothing stored still asks and deletes", async () => {
    localStorage.clear();
    store({ [STORAGE_KEYS.mapProvider]: "fallback" });
    const { user } = await openSettings();
    await user.click(within(localData()).getByRole("button", { name: "Delete all 0" }));
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    expect(localStorage.getItem(STORAGE_KEYS.mapProvider)).toBeNull();
  });
});

describe("Support", () => {
  const panel = () => screen.getByText("Support").closest("details")!;

  it("names the readiness and checks the connection", async () => {
    const { shell, user } = await openSettings();
    expect(within(panel()).getByText("iPhone ready")).toBeInTheDocument();
    const before = shell.commands().filter((name) => name === "refresh_device").length;
    await user.click(within(panel()).getByRole("button", { name: "Check connection" }));
    expect(shell.commands().filter((name) => name === "refresh_device")).toHaveLength(before + 1);
  });

  it("shows the readiness title when not ready and blocks repair while a restore is needed", async () => {
    const { shell, user } = await openSettings({ status: status({ phase: "error", restoreRequired: true }) });
    expect(within(panel()).getByText("Location may still be active")).toBeInTheDocument();
    const repair = within(panel()).getByRole("button", { name: "Repair setup" });
    expect(repair).toBeDisabled();
    await user.click(repair);
    expect(shell.commands()).not.toContain("repair_setup");
  });

  it("Repair setup repairs", async () => {
    const { shell, user } = await openSettings();
    shell.answer("repair_setup", () => ({ platform: "x", pythonVersion: null, pymobiledeviceVersion: null, checks: [], allReady: true }));
    await user.click(within(panel()).getByRole("button", { name: "Repair setup" }));
    expect(shell.commands()).toContain("repair_setup");
  });

  it("exports the redacted support report and says so", async () => {
    const capture = captureDownloads();
    const started = new Date();
    const { user } = await openSettings();
    await user.click(within(panel()).getByRole("button", { name: "Export support report" }));
    const [download] = await capture.downloads();
    expect(exportNamesSince("Quorvane-diagnostics-", started)).toContain(download.fileName);
    expect(JSON.parse(download.text)).toMatchObject({ schemaVersion: 1, readiness: "ready" });
    expect(toast()).toHaveTextContent("A redacted support report was exported.");
  });
});

describe("About", () => {
  it("shows the version and the update card", async () => {
    await openSettings();
    expect(screen.getByText("Quorvane 0.4.0")).toBeInTheDocument();
    expect(screen.getByText("No account or third-party analytics.")).toBeInTheDocument();
    expect(screen.getByRole("region", { name: "App updates" })).toBeInTheDocument();
  });

  it.each([
    ["Privacy", "privacy"],
    ["Licenses", "licenses"],
    ["Notices", "notices"],
  ] as const)("%s opens its information dialog; Done closes it", async (button, kind) => {
    const { user } = await openSettings();
    await user.click(screen.getByRole("button", { name: button }));
    const dialog = screen.getByRole("dialog", { name: LEGAL_TEXTS[kind].title });
    expect(dialog).toHaveClass("confirm-dialog", "legal-dialog");
    expect(within(dialog).getByText(LEGAL_TEXTS[kind].text)).toBeInTheDocument();
    const done = within(dialog).getByRole("button", { name: "Done" });
    expect(done).toHaveFocus();
    await user.click(done);
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("the notices name every component the application uses", () => {
    const text = LEGAL_TEXTS.notices.text;
    expect(text.startsWith("Quorvane")).toBe(true);
    for (const name of ["React", "desktop application framework", "MapLibre GL", "OpenStreetMap", "OpenFreeMap", "Valhalla", "Lucide", "Motion", "pymobiledevice3"]) {
      expect(text).toContain(name);
    }
  });
});
