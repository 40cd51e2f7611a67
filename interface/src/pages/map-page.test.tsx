import { act, fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { KovRoutePlan } from "../device/types";
import { defaultRouteSpeeds } from "../routing/travel-profiles";
import { STORAGE_KEYS } from "../storage/local-store";
import { deferred } from "../test/deferred";
import { activeStatus, noDeviceStatus, routePath, routePlan, simulation, status } from "../test/fixtures";
import { renderApp } from "../test/render-app";
import { settle } from "../test/store-harness";
import { fakeMapView, mapProps, pickOnMap } from "./fake-map-view";

const fakes = vi.hoisted(() => ({ search: vi.fn(), reverse: vi.fn(), calculate: vi.fn() }));
// How often the parts of the page that do not show the simulated position were rendered.
const renders = vi.hoisted(() => {
  const counts = { search: 0, hero: 0, routeBuilder: 0 };
  const counted =
    <P,>(key: keyof typeof counts, component: (props: P) => unknown) =>
    (props: P) => {
      counts[key] += 1;
      return component(props);
    };
  return { counts, counted };
});

vi.mock("./map-page-search", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./map-page-search")>();
  return { ...actual, AddressSearch: renders.counted("search", actual.AddressSearch) };
});
vi.mock("./map-page-inspector", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./map-page-inspector")>();
  return { ...actual, InspectorHero: renders.counted("hero", actual.InspectorHero) };
});
vi.mock("../routing/route-builder", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../routing/route-builder")>();
  return { ...actual, RouteBuilder: renders.counted("routeBuilder", actual.RouteBuilder) };
});

vi.mock("../map/map-view", async () => ({ MapView: (await import("./fake-map-view")).FakeMapView }));
vi.mock("../search/geocoder", () => ({
  geocoder: { attribution: "Search \u00a9 OpenStreetMap contributors", search: fakes.search, reverse: fakes.reverse },
}));
vi.mock("../routing/street-router", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../routing/street-router")>()),
  calculateStreetRoute: fakes.calculate,
}));

const DEFAULT = { latitude: 42.3916389, longitude: 1.8135278, label: "Required test center" };
const RESULT = { id: "7", label: "Sagrada Fam\u00edlia, Barcelona", latitude: 41.4036, longitude: 2.1744 };

async function openMap(options: Parameters<typeof renderApp>[0] = {}) {
  const app = await renderApp(options);
  await screen.findByRole("heading", { level: 1, name: "Choose location" });
  const config = () => app.store.getSnapshot().simulationConfig;
  const target = () => app.store.getSnapshot().target;
  return { ...app, config, target };
}

const inspector = () => screen.getByRole("complementary", { name: "Selected location" });
const heroTitle = () => within(inspector()).getByRole("heading", { level: 2 });

beforeEach(() => {
  fakeMapView.props = null;
  fakeMapView.created = 0;
  fakes.search.mockResolvedValue([]);
  fakes.reverse.mockResolvedValue(null);
  fakes.calculate.mockResolvedValue(routePlan());
});

describe("address search", () => {
  it("needs three letters and chooses a result with focus", async () => {
    fakes.search.mockResolvedValue([RESULT]);
    const { user, target } = await openMap();
    const field = screen.getByRole("searchbox", { name: "Search an address or place" });
    const submit = within(screen.getByRole("search")).getByRole("button", { name: "Search" });
    await user.type(field, "  ab  ");
    expect(submit).toBeDisabled();
    await user.clear(field);
    await user.type(field, "sag{Enter}");
    expect(fakes.search).toHaveBeenCalledWith("sag");
    const results = await screen.findByRole("group", { name: "Address results" });
    expect(within(results).getByText("Search \u00a9 OpenStreetMap contributors")).toBeInTheDocument();

    await user.click(within(results).getByRole("button", { name: RESULT.label }));
    expect(target()).toEqual({ latitude: RESULT.latitude, longitude: RESULT.longitude, label: RESULT.label });
    expect(heroTitle()).toHaveTextContent(RESULT.label);
    expect(mapProps().focusRequest).toBe(1);
    expect(screen.queryByRole("group", { name: "Address results" })).toBeNull();
    expect(fakes.reverse).not.toHaveBeenCalled();
  });

  it("shows a failure above the earlier results until Enter coordinates removes it", async () => {
    fakes.search.mockResolvedValueOnce([RESULT]);
    fakes.search.mockRejectedValueOnce(new Error("Address search is unavailable. Enter coordinates manually."));
    fakes.search.mockRejectedValueOnce(new Error(""));
    const { user } = await openMap();
    const field = screen.getByRole("searchbox", { name: "Search an address or place" });
    await user.type(field, "sagrada{Enter}");
    await screen.findByRole("group", { name: "Address results" });
    await user.type(field, "{Enter}");
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent("Search is unavailable");
    expect(alert).toHaveTextContent("Address search is unavailable. Enter coordinates manually.");
    expect(screen.getByRole("group", { name: "Address results" })).toBeInTheDocument();
    await user.click(within(alert).getByRole("button", { name: "Enter coordinates" }));
    expect(screen.queryByRole("alert")).toBeNull();

    await user.type(field, "{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent("Address search is unavailable.");
  });

  it("shows the turning Searching button while a search runs", async () => {
    const pending = deferred<never[]>();
    fakes.search.mockReturnValue(pending.promise);
    const { user } = await openMap();
    await user.type(screen.getByRole("searchbox", { name: "Search an address or place" }), "sagrada{Enter}");
    expect(screen.getByRole("button", { name: "Searching" })).toBeDisabled();
    await act(async () => pending.resolve([]));
    expect(within(screen.getByRole("search")).getByRole("button", { name: "Search" })).toBeEnabled();
  });
});

describe("choosing on the map", () => {
  it("labels a map click and lets the reverse lookup name it", async () => {
    fakes.reverse.mockResolvedValue("Carrer de Pelai, Barcelona");
    const { target } = await openMap();
    pickOnMap(41.3874, 2.1686);
    expect(fakes.reverse).toHaveBeenCalledWith({ latitude: 41.3874, longitude: 2.1686, label: "Selected on map" }, expect.any(AbortSignal));
    await act(settle);
    expect(target()).toEqual({ latitude: 41.3874, longitude: 2.1686, label: "Carrer de Pelai, Barcelona" });
    expect(mapProps().focusRequest).toBe(0);
  });

  it("keeps the label when the lookup finds nothing", async () => {
    const { target } = await openMap();
    pickOnMap(41.3874, 2.1686);
    await act(settle);
    expect(target().label).toBe("Selected on map");
  });

  it("drops a lookup when a search result is chosen before it answers", async () => {
    const lookup = deferred<string | null>();
    fakes.reverse.mockReturnValue(lookup.promise);
    fakes.search.mockResolvedValue([RESULT]);
    const { user, target } = await openMap();
    pickOnMap(41.3874, 2.1686);
    const signal = fakes.reverse.mock.calls[0][1] as AbortSignal;
    await user.type(screen.getByRole("searchbox", { name: "Search an address or place" }), "sagrada{Enter}");
    await user.click(await screen.findByRole("button", { name: RESULT.label }));
    expect(signal.aborted).toBe(true);
    await act(async () => lookup.resolve("Somewhere else"));
    expect(target().label).toBe(RESULT.label);
  });
});

describe("coordinate editor", () => {
  async function openEditor() {
    const app = await openMap();
    await app.user.click(screen.getByText("Coordinates"));
    const latitude = screen.getByRole("textbox", { name: "Latitude" });
    const longitude = screen.getByRole("textbox", { name: "Longitude" });
    return { ...app, latitude, longitude };
  }

  it("shows the target's coordinates and refuses what is not a location", async () => {
    const { user, latitude, longitude } = await openEditor();
    expect(latitude).toHaveValue(String(DEFAULT.latitude));
    expect(longitude).toHaveValue(String(DEFAULT.longitude));

    await user.clear(latitude);
    await user.click(screen.getByRole("button", { name: "Apply" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Enter numeric latitude and longitude values.");
    expect(latitude).toHaveAttribute("aria-invalid", "true");
    expect(latitude).toHaveAttribute("aria-describedby", "coordinate-error");

    await user.type(latitude, "91");
    await user.click(screen.getByRole("button", { name: "Apply" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Latitude must be between \u221290 and 90.");
  });

  it("applies typed coordinates with a lookup and a flight, then shows the new target", async () => {
    const { user, latitude, longitude, target } = await openEditor();
    await user.clear(latitude);
    await user.type(latitude, " 41.5 ");
    await user.clear(longitude);
    await user.type(longitude, "2.25");
    await user.click(screen.getByRole("button", { name: "Apply" }));
    expect(target()).toEqual({ latitude: 41.5, longitude: 2.25, label: "Manual coordinates" });
    expect(fakes.reverse).toHaveBeenCalledTimes(1);
    expect(mapProps().focusRequest).toBe(1);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(latitude).toHaveValue("41.5");

    pickOnMap(10, 20);
    expect(latitude).toHaveValue("10");
    expect(longitude).toHaveValue("20");
  });

  it.each([
    ["(41.3874; 2.1686)", { latitude: 41.3874, longitude: 2.1686, label: "Pasted coordinates" }, null],
    ["41.3874, 2.1686, 5", null, "Clipboard text must contain latitude and longitude, for example 41.3874, 2.1686."],
  ])("pastes %j", async (text, expected, error) => {
    const { user, target } = await openEditor();
    vi.spyOn(navigator.clipboard, "readText").mockResolvedValue(text);
    await user.click(screen.getByRole("button", { name: "Paste" }));
    if (expected) expect(target()).toEqual(expected);
    else {
      expect(target()).toEqual(DEFAULT);
      expect(screen.getByRole("alert")).toHaveTextContent(error!);
    }
  });

  it("says so when the clipboard cannot be read", async () => {
    const { user } = await openEditor();
    vi.spyOn(navigator.clipboard, "readText").mockRejectedValue(new Error("denied"));
    await user.click(screen.getByRole("button", { name: "Paste" }));
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Clipboard access was unavailable. Paste into the latitude and longitude fields instead.",
    );
  });

  it("resets to the default location with a flight", async () => {
    const { user, target } = await openEditor();
    pickOnMap(10, 20);
    await user.click(screen.getByRole("button", { name: "Reset" }));
    expect(target()).toEqual(DEFAULT);
    expect(mapProps().focusRequest).toBe(1);
  });
});

describe("modes", () => {
  it("presses the configuration's mode and shows its controls and start label", async () => {
    const { user, config } = await openMap();
    const modes = screen.getByRole("group", { name: "Simulation mode" });
    expect(within(modes).getByRole("button", { name: "Fixed" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByText("Hold one coordinate.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Start fixed" })).toBeEnabled();
    expect(mapProps().showRadius).toBe(false);

    await user.click(within(modes).getByRole("button", { name: "Micro route" }));
    expect(screen.getByRole("button", { name: "Start micro route" })).toBeEnabled();
    expect(mapProps().showRadius).toBe(true);
    const speed = screen.getByRole("slider", { name: /^Speed/ });
    expect(speed).toHaveAccessibleName("Speed 0.05 m/s");
    fireEvent.change(speed, { target: { value: "0.06" } });
    expect(config().speedMetersPerSecond).toBe(0.06);
    fireEvent.change(screen.getByRole("slider", { name: /^Radius/ }), { target: { value: "4" } });
    expect(config().radiusMeters).toBe(4);
    expect(mapProps().radiusMeters).toBe(4);

    await user.click(within(modes).getByRole("button", { name: "Precision" }));
    expect(screen.queryByRole("slider", { name: /^Speed/ })).toBeNull();
    const seed = screen.getByRole("textbox", { name: "Optional seed" });
    expect(seed).toHaveAttribute("placeholder", "Repeatable test");
    await user.type(seed, "abc");
    expect(config().seed).toBe("abc");
    await user.clear(seed);
    expect(config().seed).toBeNull();
  });

  it("leaving the street route sets a sensible interval and speed and drops the plan", async () => {
    localStorage.setItem(STORAGE_KEYS.defaultSimulationMode, "kovRoute");
    localStorage.setItem(STORAGE_KEYS.kovRoutePlan, JSON.stringify(routePlan({ variableSpeed: false })));
    const { user, config } = await openMap();
    expect(config()).toMatchObject({ mode: "kovRoute", intervalSeconds: 1, speedMetersPerSecond: 1.25 });
    await user.click(screen.getByRole("button", { name: "Precision" }));
    expect(config()).toMatchObject({ mode: "precisionTest", intervalSeconds: 10, speedMetersPerSecond: 0.2, kovRoute: null });
  });
});

describe("street route", () => {
  async function openRoute() {
    const app = await openMap();
    await app.user.click(screen.getByRole("button", { name: "Kov route" }));
    return app;
  }

  it("makes the empty destination wait, fills it from the map and names it from the lookup", async () => {
    const lookup = deferred<string | null>();
    fakes.reverse.mockReturnValue(lookup.promise);
    const { config } = await openRoute();
    expect(config()).toMatchObject({ mode: "kovRoute", intervalSeconds: 1, speedMetersPerSecond: 1.25 });
    const destination = screen.getByRole("button", { name: "Choose destination on map" });
    expect(destination).toHaveTextContent("Click the map or choose a search result");
    expect(screen.getByRole("button", { name: "Start kov route" })).toBeDisabled();
    expect(mapProps().showTargetMarker).toBe(false);
    expect(mapProps().routeStops).toEqual([{ latitude: DEFAULT.latitude, longitude: DEFAULT.longitude }]);

    pickOnMap(41.4, 2.2);
    expect(destination).toHaveTextContent("Selected on map");
    expect(mapProps().routeStops).toHaveLength(2);
    await act(async () => lookup.resolve("Pla\u00e7a Catalunya"));
    expect(destination).toHaveTextContent("Pla\u00e7a Catalunya");
  });

  it("calculates the route, keeps it and makes its first stop the target", async () => {
    const { user, config, target } = await openRoute();
    pickOnMap(41.4, 2.2);
    await user.click(screen.getByRole("button", { name: "Calculate street route" }));
    const [stops, profile, speeds] = fakes.calculate.mock.calls[0];
    expect(stops.map((s: { latitude: number }) => s.latitude)).toEqual([DEFAULT.latitude, 41.4]);
    expect(profile).toBe("walking");
    expect(speeds).toEqual(defaultRouteSpeeds("walking"));

    const plan = routePlan();
    expect(config()).toMatchObject({ mode: "kovRoute", intervalSeconds: 1, speedMetersPerSecond: 1.25, kovRoute: plan });
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.kovRoutePlan)!)).toEqual(plan);
    expect(target()).toEqual({ latitude: 41.38, longitude: 2.17, label: "Plan start" });
    expect(mapProps().routePreview).toEqual(plan.path);
    expect(mapProps().focusRequest).toBe(1);
    expect(screen.getByRole("button", { name: "Recalculate route" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Start kov route" })).toBeEnabled();

    // An edit drops the plan; the saved copy stays.
    await user.click(screen.getByRole("button", { name: "Add stop" }));
    expect(config().kovRoute).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.kovRoutePlan)).not.toBeNull();
    expect(screen.getAllByRole("button", { name: /^Choose .* on map$/ }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Choose start on map",
      "Choose stop 2 on map",
      "Choose destination on map",
    ]);
  });

  it("keeps Calculate off while a stop has no location", async () => {
    const { user } = await openRoute();
    pickOnMap(41.4, 2.2);
    await user.click(screen.getByRole("button", { name: "Add stop" }));
    expect(screen.getByRole("button", { name: "Calculate street route" })).toBeDisabled();
  });

  it("refuses a route whose stops all lie at the start, without asking the router", async () => {
    const { user } = await openRoute();
    pickOnMap(DEFAULT.latitude, DEFAULT.longitude);
    await user.click(screen.getByRole("button", { name: "Calculate street route" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Choose a different destination before calculating.");
    expect(fakes.calculate).not.toHaveBeenCalled();
  });

  it("shows the router's failure and leaves the configuration as it was", async () => {
    fakes.calculate.mockRejectedValue(new Error("The street routing service is unavailable. Your route draft is still saved."));
    const { user, config } = await openRoute();
    pickOnMap(41.4, 2.2);
    const before = config();
    await user.click(screen.getByRole("button", { name: "Calculate street route" }));
    expect(screen.getByRole("alert")).toHaveTextContent(
      "The street routing service is unavailable. Your route draft is still saved.",
    );
    expect(config()).toBe(before);
    expect(localStorage.getItem(STORAGE_KEYS.kovRoutePlan)).toBeNull();
  });

  it("a plan that cannot be stored shows the storage's own failure", async () => {
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === STORAGE_KEYS.kovRoutePlan) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      setItem.call(this, key, value);
    });
    const { user, config } = await openRoute();
    pickOnMap(41.4, 2.2);
    const before = config();
    await user.click(screen.getByRole("button", { name: "Calculate street route" }));
    expect(screen.getByRole("alert")).toHaveTextContent("The quota has been exceeded.");
    expect(config()).toBe(before);
    vi.restoreAllMocks();
  });

  async function leaveAndReturn(store: Awaited<ReturnType<typeof openMap>>["store"]) {
    act(() => store.actions.setView("devices"));
    await screen.findByRole("heading", { level: 1, name: "Devices" });
    act(() => store.actions.setView("map"));
    await screen.findByRole("heading", { level: 1, name: "Choose location" });
  }
  const stopLine = (name: string) => screen.getByRole("button", { name: `Choose ${name} on map` });

  it("a click with no stop waiting moves only the target: the calculated route keeps its start and plan", async () => {
    const { user, config, target } = await openRoute();
    pickOnMap(41.4, 2.2);
    await user.click(screen.getByRole("button", { name: "Calculate street route" }));
    const plan = config().kovRoute;
    expect(plan).not.toBeNull();

    pickOnMap(41.45, 2.25, "Stray click");
    expect(target()).toMatchObject({ latitude: 41.45, longitude: 2.25, label: "Stray click" });
    expect(config().kovRoute).toBe(plan);
    expect(stopLine("start")).toHaveTextContent(DEFAULT.label);
    expect(stopLine("destination")).toHaveTextContent("Selected on map");
    expect(screen.getByRole("button", { name: "Recalculate route" })).toBeEnabled();
  });

  it("back on the page the draft is the plan's stops, nothing waits, and a click keeps the plan", async () => {
    const { user, store, config, target } = await openRoute();
    pickOnMap(41.4, 2.2);
    await user.click(screen.getByRole("button", { name: "Calculate street route" }));
    await leaveAndReturn(store);
    expect(stopLine("start")).toHaveTextContent("Plan start");
    expect(stopLine("destination")).toHaveTextContent("Plan end");
    expect(screen.getAllByRole("listitem").filter((item) => item.classList.contains("is-capturing"))).toEqual([]);

    pickOnMap(41.45, 2.25);
    expect(target()).toMatchObject({ latitude: 41.45, longitude: 2.25 });
    expect(config().kovRoute).toEqual(routePlan());
    expect(stopLine("start")).toHaveTextContent("Plan start");
  });

  it("back on the page without a plan, the destination waits only once it is chosen for the map", async () => {
    const { user, store, target } = await openRoute();
    await leaveAndReturn(store);
    expect(stopLine("destination")).toHaveTextContent("Choose on map");
    pickOnMap(41.4, 2.2);
    expect(target()).toMatchObject({ latitude: 41.4, longitude: 2.2 });
    expect(stopLine("destination")).toHaveTextContent("Choose on map");
    expect(stopLine("start")).toHaveTextContent(DEFAULT.label);

    await user.click(stopLine("destination"));
    expect(stopLine("destination")).toHaveTextContent("Click the map or choose a search result");
    pickOnMap(41.5, 2.3);
    expect(stopLine("destination")).toHaveTextContent("Selected on map");
    expect(target()).toMatchObject({ latitude: 41.4, longitude: 2.2 });
  });

  it("applies a calculation that ends after a mode change, as the route mode", async () => {
    const pending = deferred<KovRoutePlan>();
    fakes.calculate.mockReturnValue(pending.promise);
    const { user, config } = await openRoute();
    pickOnMap(41.4, 2.2);
    await user.click(screen.getByRole("button", { name: "Calculate street route" }));
    expect(screen.getByRole("button", { name: "Calculating street route\u2026" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Fixed" }));
    await act(async () => pending.resolve(routePlan()));
    expect(config()).toMatchObject({ mode: "kovRoute", kovRoute: routePlan() });
  });

  it("gives search results for two stops their own stops", async () => {
    fakes.search.mockResolvedValueOnce([RESULT]).mockResolvedValueOnce([{ ...RESULT, id: "8", label: "Park G\u00fcell", latitude: 41.4145 }]);
    const { user } = await openRoute();
    const field = screen.getByRole("searchbox", { name: "Search an address or place" });
    await user.type(field, "sagrada{Enter}");
    await user.click(await screen.findByRole("button", { name: RESULT.label }));
    await user.click(screen.getByRole("button", { name: "Add stop" }));
    await user.type(field, "{Enter}");
    await user.click(await screen.findByRole("button", { name: "Park G\u00fcell" }));
    expect(screen.getByRole("button", { name: "Choose stop 2 on map" })).toHaveTextContent("Park G\u00fcell");
    expect(screen.getByRole("button", { name: "Choose destination on map" })).toHaveTextContent(RESULT.label);
    await user.click(screen.getByRole("button", { name: "Remove stop 2" }));
    expect(screen.getByRole("button", { name: "Choose destination on map" })).toHaveTextContent(RESULT.label);
  });
});

describe("session", () => {
  it("swaps the controls for the running session and still lets a search change the target", async () => {
    fakes.search.mockResolvedValue([RESULT]);
    const { emitStatus, user, target, shell } = await openMap();
    emitStatus(activeStatus({ simulation: simulation({ mode: "microRoute", distanceMeters: 1.234, updateCount: 3 }) }));
    const session = screen.getByRole("region", { name: "Active simulation details" });
    expect(session).toHaveTextContent("Active");
    expect(session).toHaveTextContent("Micro route");
    expect(session).toHaveTextContent("3 updates");
    expect(session).toHaveTextContent("1.23 m from center");
    expect(session).toHaveTextContent("42.3900000, 1.8100000");
    expect(screen.queryByRole("group", { name: "Simulation mode" })).toBeNull();
    expect(screen.getByText("Verify the location in Apple Maps. Quorvane cannot verify Find My.")).toBeInTheDocument();
    expect(mapProps().active).toBe(true);

    shell.answer("pause_simulation", () => activeStatus({ simulation: simulation({ mode: "microRoute", paused: true }) }));
    await user.click(screen.getByRole("button", { name: "Pause" }));
    expect(shell.commands()).toContain("pause_simulation");
    expect(await screen.findByRole("button", { name: "Resume" })).toBeInTheDocument();

    await user.type(screen.getByRole("searchbox", { name: "Search an address or place" }), "sagrada{Enter}");
    await user.click(await screen.findByRole("button", { name: RESULT.label }));
    expect(target().label).toBe(RESULT.label);
  });

  it("offers only the note during a fixed simulation", async () => {
    const { emitStatus } = await openMap();
    emitStatus(activeStatus());
    expect(screen.queryByRole("button", { name: /Pause|Resume/ })).toBeNull();
    expect(screen.getByRole("region", { name: "Active simulation details" })).not.toHaveTextContent("from center");
  });

  it("starts the simulation with the configuration", async () => {
    const { user, shell } = await openMap();
    shell.answer("prepare_device", () => status());
    shell.answer("start_simulation", () => activeStatus());
    await user.click(screen.getByRole("button", { name: "Start fixed" }));
    await act(settle);
    const start = shell.invocations.find((call) => call.command === "start_simulation");
    expect(start?.args).toEqual({
      request: {
        target: DEFAULT,
        config: { mode: "fixed", radiusMeters: 2, intervalSeconds: 20, speedMetersPerSecond: 0.05, seed: null, kovRoute: null },
      },
    });
  });

  it("the second click of a double click on Start does not cancel the start; a click of its own does", async () => {
    const { user, shell } = await openMap();
    shell.answer("prepare_device", "manual");
    shell.answer("stop_tunnel", () => status());
    await user.dblClick(screen.getByRole("button", { name: "Start fixed" }));
    expect(screen.getByRole("button", { name: "Cancel current operation" })).toBeInTheDocument();
    expect(shell.commands().filter((c) => c === "prepare_device" || c === "stop_tunnel")).toEqual(["prepare_device"]);

    await user.click(screen.getByRole("button", { name: "Cancel current operation" }));
    expect(shell.commands()).toContain("stop_tunnel");
  });

  it("points to the Devices page while the phone is not ready", async () => {
    const { user, store } = await openMap({ status: noDeviceStatus() });
    expect(screen.getByRole("button", { name: "Start fixed" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Open Devices" }));
    expect(store.getSnapshot().view).toBe("devices");
  });

  it("offers the restore while a location may still be on the phone", async () => {
    const { user, shell } = await openMap({ status: status({ phase: "error", restoreRequired: true, message: "x" }) });
    shell.answer("stop_simulation", () => status());
    await user.click(screen.getByRole("button", { name: "Stop and restore real location" }));
    expect(shell.commands()).toContain("stop_simulation");
  });
});

describe("favourites and recents", () => {
  it("adds the target to the favourites once", async () => {
    const { user, store } = await openMap();
    await user.click(screen.getByRole("button", { name: "Add location to favorites" }));
    expect(store.getSnapshot().favorites).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Location is in favorites" })).toBeDisabled();
  });

  it("shows the two newest recents outside the route mode", async () => {
    const recents = [1, 2, 3].map((n) => ({
      id: `r${n}`,
      label: `Recent ${n}`,
      latitude: 40 + n,
      longitude: 2,
      usedAt: "2024-05-01T10:00:00.000Z",
    }));
    localStorage.setItem(STORAGE_KEYS.recents, JSON.stringify(recents));
    const { user, target } = await openMap();
    const library = screen.getByRole("region", { name: "Recent" });
    expect(within(library).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Recent 141.000, 2.000",
      "Recent 242.000, 2.000",
    ]);
    await user.click(within(library).getByRole("button", { name: /Recent 2/ }));
    expect(target()).toMatchObject({ label: "Recent 2", latitude: 42 });
    expect(mapProps().focusRequest).toBe(0);

    await user.click(screen.getByRole("button", { name: "Kov route" }));
    expect(screen.queryByRole("region", { name: "Recent" })).toBeNull();
  });
});

describe("statuses that change nothing the parts show", () => {
  const street = (latitude: number, updateCount: number) =>
    activeStatus({
      simulation: simulation({ mode: "kovRoute", latitude, updateCount, route: routePath(300) }),
    });

  it("a status that only moves the position re-renders only what shows it", async () => {
    const { emitStatus } = await openMap();
    emitStatus(street(41.38, 1));
    const before = { ...renders.counts };
    const map = mapProps();

    emitStatus(street(41.381, 2));
    emitStatus(street(41.382, 3));
    expect(screen.getByRole("region", { name: "Active simulation details" })).toHaveTextContent("3 updates");
    expect(mapProps().simulation?.latitude).toBe(41.382);
    // The route arrives as a new copy with every status; the map is handed the one it drew.
    expect(mapProps().simulation?.route).toBe(map.simulation?.route);
    expect(mapProps().onSelect).toBe(map.onSelect);
    expect(renders.counts.search).toBe(before.search);
    expect(renders.counts.hero).toBe(before.hero);
  });

  it("a status that changes nothing the route builder shows leaves it alone", async () => {
    const { emitStatus, user } = await openMap();
    await user.click(screen.getByRole("button", { name: "Kov route" }));
    const before = renders.counts.routeBuilder;
    emitStatus(status({ message: "Checked again." }));
    emitStatus(status({ message: "Checked once more." }));
    expect(renders.counts.routeBuilder).toBe(before);
    expect(screen.getByRole("button", { name: "Choose destination on map" })).toBeInTheDocument();
  });
});

it("gives the map the provider preference as its identity", async () => {
  const { store } = await openMap();
  expect(mapProps().providerPreference).toBe("automatic");
  const created = fakeMapView.created;
  act(() => store.actions.setMapProviderPreference("fallback"));
  expect(mapProps().providerPreference).toBe("fallback");
  expect(fakeMapView.created).toBeGreaterThan(created);
});
