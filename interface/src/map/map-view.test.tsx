import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PageSettledContext } from "../frame/page-settled";
import { simulation } from "../test/fixtures";
import { FakeMap, FakeMarker, fakeMapState, resetFakeMaps } from "./fake-map-library";
import { FALLBACK_PROVIDER, PRIMARY_PROVIDER } from "./map-styles";
import { MapView, type MapViewProps } from "./map-view";

vi.mock("./map-library", async () => (await import("./fake-map-library")).fakeMapModule);

const TARGET = { latitude: 42.3916389, longitude: 1.8135278, label: "Required test center" };

function renderMap(props: Partial<MapViewProps> = {}) {
  const onSelect = vi.fn();
  const all: MapViewProps = { target: TARGET, onSelect, ...props };
  const utils = render(<MapView {...all} />);
  const rerender = (next: Partial<MapViewProps>) => utils.rerender(<MapView {...all} {...next} onSelect={onSelect} />);
  return { ...utils, onSelect, rerender };
}

function advance(ms: number) {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

function notice(): string | null {
  return document.querySelector(".map-toast span")?.textContent ?? null;
}

function statusButton() {
  return screen.getByRole("button", { name: /^Map status:/ });
}

beforeEach(() => {
  resetFakeMaps();
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("providers", () => {
  it.each([
    ["automatic", "OpenStreetMap", PRIMARY_PROVIDER],
    ["primary", "OpenStreetMap", PRIMARY_PROVIDER],
    ["fallback", "OpenFreeMap", FALLBACK_PROVIDER],
  ] as const)("preference %s loads %s first", (preference, _label, provider) => {
    renderMap({ providerPreference: preference });
    const map = FakeMap.last();
    expect(map.options.style).toBe(provider.style);
    expect(map.options.center).toEqual([TARGET.longitude, TARGET.latitude]);
    expect(map.options.zoom).toBe(10.6);
    expect(statusButton()).toHaveAccessibleName(`Map status: ${provider.label}. Loading map`);
  });
});

describe("creation on a page still entering", () => {
  it("waits for the page to settle, so the page is drawn before the map's start-up", () => {
    const onSelect = vi.fn();
    const page = (settled: boolean) => (
      <PageSettledContext.Provider value={settled}>
        <MapView target={TARGET} onSelect={onSelect} />
      </PageSettledContext.Provider>
    );
    const { rerender } = render(page(false));
    expect(FakeMap.instances).toHaveLength(0);
    expect(statusButton()).toHaveAccessibleName("Map status: OpenStreetMap. Loading map");
    rerender(page(true));
    expect(FakeMap.instances).toHaveLength(1);
    expect(FakeMap.last().options.center).toEqual([TARGET.longitude, TARGET.latitude]);
  });
});

describe("load watchdog", () => {
  it("retries, switches provider and gives up on a map that never becomes ready", () => {
    renderMap();
    const map = FakeMap.last();
    const seen: [number, string | null, number][] = [];
    let elapsed = 0;
    for (const at of [7000, 14600, 23000, 30000, 37600, 46000]) {
      advance(at - elapsed);
      elapsed = at;
      seen.push([at, notice(), map.styles.length]);
    }
    expect(seen).toEqual([
      [7000, "Map is loading slowly. Retrying OpenStreetMap\u2026", 0],
      [14600, "Map is loading slowly. Retrying OpenStreetMap\u2026", 1],
      [23000, "Using OpenFreeMap.", 3],
      [30000, "Map is loading slowly. Retrying OpenFreeMap\u2026", 3],
      [37600, "Map is loading slowly. Retrying OpenFreeMap\u2026", 4],
      [46000, "Map tiles are unavailable. The map remains interactive; you can also enter coordinates manually.", 5],
    ]);
    expect(map.styles.map((entry) => entry.style)).toEqual([
      PRIMARY_PROVIDER.style,
      PRIMARY_PROVIDER.style,
      FALLBACK_PROVIDER.style,
      FALLBACK_PROVIDER.style,
      FALLBACK_PROVIDER.style,
    ]);
    expect(statusButton()).toHaveAccessibleName("Map status: OpenFreeMap. Loading map");
    // Nothing more is armed after the final notice.
    advance(60000);
    expect(map.styles).toHaveLength(5);
  });

  it.each(["load", "idle", "style.load"])("a %s event cancels a pending retry", (event) => {
    renderMap();
    const map = FakeMap.last();
    advance(7000);
    expect(notice()).toMatch(/Retrying/);
    act(() => map.fire(event));
    advance(20000);
    expect(map.styles).toHaveLength(0);
    expect(notice()).toBeNull();
    expect(map.options.container).toHaveAttribute("data-map-idle", "true");
    expect(statusButton()).toHaveAccessibleName("Map status: OpenStreetMap. Map ready");
  });

  it.each([
    ["its style and tiles have loaded", { styleLoaded: true, tilesLoaded: true }, true],
    ["it and its style have loaded", { styleLoaded: true, isLoaded: true }, true],
    // A style that never arrives has no sources, so every one of its (no) tiles has loaded.
    ["only its tiles have loaded, its style not", { tilesLoaded: true }, false],
  ])("at the deadline, a map of which %s is ready: %s", (_case, reports, ready) => {
    renderMap();
    Object.assign(FakeMap.last(), reports);
    advance(7000);
    expect(notice()).toBe(ready ? null : "Map is loading slowly. Retrying OpenStreetMap\u2026");
    expect(statusButton()).toHaveAccessibleName(`Map status: OpenStreetMap. ${ready ? "Map ready" : "Loading map"}`);
  });

  it("a style that never arrives still leads to the next provider at 23 s", () => {
    renderMap({ providerPreference: "fallback" });
    const map = FakeMap.last();
    map.tilesLoaded = true;
    advance(23000);
    expect(notice()).toBe("Using OpenStreetMap.");
    expect(map.styles.map((entry) => entry.style)).toEqual([
      FALLBACK_PROVIDER.style,
      FALLBACK_PROVIDER.style,
      PRIMARY_PROVIDER.style,
    ]);
    // The retried style does load: the map is ready at the next deadline.
    map.styleLoaded = true;
    advance(7000);
    expect(statusButton()).toHaveAccessibleName("Map status: OpenStreetMap. Map ready");
  });
});

describe("notices", () => {
  it("disappears after 5000 ms, and a newer one is shown for a full 5000 ms", () => {
    renderMap();
    advance(7000);
    advance(4999);
    expect(notice()).toMatch(/Retrying OpenStreetMap/);
    advance(1);
    expect(notice()).toBeNull();

    advance(2600); // 14600: the second retry notice
    expect(notice()).toMatch(/Retrying OpenStreetMap/);
    advance(3000);
    fireEvent.click(statusButton());
    fireEvent.click(screen.getByRole("button", { name: "Reload map" }));
    expect(notice()).toBe("Retrying the interactive map\u2026");
    advance(4999);
    expect(notice()).toBe("Retrying the interactive map\u2026");
    advance(1);
    expect(notice()).toBeNull();
  });

  it("is removed by its dismiss button", () => {
    renderMap();
    advance(7000);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss map notification" }));
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("picking", () => {
  it("reports a click on the map, but not while a simulation is active", () => {
    const { onSelect, rerender } = renderMap();
    const map = FakeMap.last();
    act(() => map.click(2.5, 41.25));
    expect(onSelect).toHaveBeenLastCalledWith({ latitude: 41.25, longitude: 2.5, label: "Selected on map" });

    rerender({ active: true });
    onSelect.mockClear();
    act(() => map.click(3, 40));
    expect(onSelect).not.toHaveBeenCalled();
    const marker = FakeMarker.instances[0];
    expect(marker.element).toHaveClass("map-pin", "is-active");
    expect(marker.draggable).toBe(false);
  });

  it("reports the end of a marker drag unless a simulation started meanwhile", () => {
    const { onSelect, rerender } = renderMap();
    const marker = FakeMarker.instances[0];
    expect(marker.anchor).toBe("bottom");
    expect(marker.draggable).toBe(true);
    act(() => marker.dragTo(1.9, 42.4));
    expect(onSelect).toHaveBeenLastCalledWith({ latitude: 42.4, longitude: 1.9, label: "Marker position" });

    rerender({ active: true });
    onSelect.mockClear();
    act(() => marker.dragTo(2, 43));
    expect(onSelect).not.toHaveBeenCalled();
  });

  it("moves the one target marker to a new target and hides it on request", () => {
    const { rerender } = renderMap();
    rerender({ target: { latitude: 10, longitude: 20, label: "Elsewhere" } });
    expect(FakeMarker.instances).toHaveLength(1);
    expect(FakeMarker.instances[0].lngLat).toEqual([20, 10]);
    rerender({ showTargetMarker: false });
    expect(FakeMarker.instances[0].removed).toBe(true);
  });
});

describe("overlays", () => {
  function readyMap(props: Partial<MapViewProps> = {}) {
    const utils = renderMap(props);
    const map = FakeMap.last();
    act(() => map.fire("style.load"));
    return { ...utils, map };
  }

  it("adds the overlay sources and layers on every style load", () => {
    const { map } = readyMap();
    expect(map.layers.map((layer) => layer.id)).toEqual([
      "quorvane-area-fill",
      "quorvane-area-line",
      "quorvane-route-line",
    ]);
    map.setStyle("other");
    act(() => map.fire("style.load"));
    expect([...map.sources.keys()]).toEqual(["quorvane-area", "quorvane-route"]);
  });

  it("leaves the area empty without a simulation or radius, and rings the simulation's centre while one runs", () => {
    const { map, rerender } = readyMap({ radiusMeters: 2 });
    expect(map.sourceData("quorvane-area")).toEqual({ type: "FeatureCollection", features: [] });

    const running = simulation({ mode: "fixed", center: { latitude: 10, longitude: 20 }, radiusMeters: 4 });
    rerender({ simulation: running, active: true });
    const area = map.sourceData("quorvane-area") as { geometry: { type: string; coordinates: number[][][] } };
    expect(area.geometry.type).toBe("Polygon");
    const ring = area.geometry.coordinates[0];
    expect(ring).toHaveLength(65);
    expect(ring[0][1]).toBeCloseTo(10, 9);
    expect(ring[0][0]).toBeGreaterThan(20);
  });

  it("rings the target while showRadius is on and draws the route preview", () => {
    const { map } = readyMap({
      showRadius: true,
      routePreview: [
        { latitude: 1, longitude: 2 },
        { latitude: 3, longitude: 4 },
      ],
    });
    const area = map.sourceData("quorvane-area") as { geometry: { coordinates: number[][][] } };
    expect(area.geometry.coordinates[0][0][1]).toBeCloseTo(TARGET.latitude, 9);
    expect(map.sourceData("quorvane-route")).toEqual({
      type: "Feature",
      properties: {},
      geometry: {
        type: "LineString",
        coordinates: [
          [2, 1],
          [4, 3],
        ],
      },
    });
  });

  it("numbers the route stops and swaps them for the current position when a simulation starts", () => {
    const stops = [
      { latitude: 1, longitude: 1 },
      { latitude: 2, longitude: 2 },
      { latitude: 3, longitude: 3 },
    ];
    const { map, rerender } = readyMap({ routeStops: stops });
    const container = map.options.container;
    expect([...container.querySelectorAll(".map-route-stop")].map((el) => el.textContent)).toEqual(["1", "2", "3"]);

    rerender({ routeStops: stops, simulation: simulation({ latitude: 5, longitude: 6 }), active: true });
    expect(container.querySelectorAll(".map-route-stop")).toHaveLength(0);
    const position = container.querySelectorAll(".map-current-position");
    expect(position).toHaveLength(1);
    expect(position[0]).toHaveAttribute("aria-hidden", "true");
  });

  it("moves only the current position when a status moves only the position", () => {
    const route = Array.from({ length: 400 }, (_, i) => ({ latitude: 41 + i / 1000, longitude: 2, distanceMeters: i }));
    const street = (latitude: number) =>
      simulation({ mode: "kovRoute", latitude, longitude: 2, updateCount: latitude * 1000, route: route.map((p) => ({ ...p })) });
    const stops = [
      { latitude: 41, longitude: 2 },
      { latitude: 41.4, longitude: 2 },
    ];
    const { map, rerender } = readyMap({ simulation: street(41.001), active: true, routeStops: stops });
    const writes = map.dataWrites.length;
    const markers = FakeMarker.instances.length;

    // A new copy of the same route each second, as the backend sends it, and a new stops list.
    for (const latitude of [41.002, 41.003, 41.004]) {
      rerender({ simulation: street(latitude), active: true, routeStops: stops.map((stop) => ({ ...stop })) });
    }
    expect(map.dataWrites.length).toBe(writes);
    expect(FakeMarker.instances.length).toBe(markers);
    const position = FakeMarker.instances.find((marker) => marker.element.classList.contains("map-current-position"));
    expect(position?.lngLat).toEqual([2, 41.004]);

    // A new centre or route is drawn again, each source on its own.
    rerender({ simulation: { ...street(41.005), route: route.slice(0, 10) }, active: true, routeStops: stops });
    expect(map.dataWrites.slice(writes)).toEqual(["quorvane-route"]);
    rerender({ simulation: { ...street(41.005), route: route.slice(0, 10), radiusMeters: 5 }, active: true, routeStops: stops });
    expect(map.dataWrites.slice(writes)).toEqual(["quorvane-route", "quorvane-area"]);

    // A new style drops the sources' data: both are drawn again.
    map.setStyle("other");
    act(() => map.fire("style.load"));
    expect(map.dataWrites.slice(writes + 2).sort()).toEqual(["quorvane-area", "quorvane-route"]);
    expect((map.sourceData("quorvane-route") as { geometry: { coordinates: unknown[] } }).geometry.coordinates).toHaveLength(10);
  });

  it("draws nothing before the map is ready", () => {
    renderMap({ routeStops: [{ latitude: 1, longitude: 1 }], showRadius: true });
    const map = FakeMap.last();
    expect(map.sources.size).toBe(0);
    expect(map.options.container.querySelectorAll(".map-route-stop")).toHaveLength(0);
  });
});

describe("camera", () => {
  it("follows the target only after the first focus request", () => {
    const { rerender } = renderMap();
    const map = FakeMap.last();
    rerender({ target: { latitude: 10, longitude: 20, label: "A" } });
    expect(map.flights).toEqual([]);
    map.zoom = 15;
    rerender({ target: { latitude: 10, longitude: 20, label: "A" }, focusRequest: 1 });
    expect(map.flights).toEqual([{ center: [20, 10], zoom: 15, duration: 520 }]);
    map.zoom = 5;
    rerender({ target: { latitude: 11, longitude: 21, label: "B" }, focusRequest: 1 });
    expect(map.flights.at(-1)).toEqual({ center: [21, 11], zoom: 13, duration: 520 });
  });

  it("centres on the target, without motion when reduced motion is preferred", () => {
    renderMap();
    const map = FakeMap.last();
    fireEvent.click(screen.getByRole("button", { name: "Center map" }));
    expect(map.flights.at(-1)).toEqual({ center: [TARGET.longitude, TARGET.latitude], zoom: 11, duration: 650 });

    vi.spyOn(window, "matchMedia").mockImplementation(
      (query) => ({ matches: query === "(prefers-reduced-motion: reduce)" }) as MediaQueryList,
    );
    fireEvent.click(screen.getByRole("button", { name: "Center map" }));
    expect(map.flights.at(-1)?.duration).toBe(0);
  });

  it.each([
    ["accelerated", 520, undefined],
    ["software", 0, 0],
  ])("in a window rendering %s, a map created with a location followed flies in %i ms", (rendering, duration, fade) => {
    document.documentElement.dataset.rendering = rendering;
    renderMap({ focusRequest: 1, active: true });
    const map = FakeMap.last();
    expect(map.flights.length).toBeGreaterThan(0);
    for (const flight of map.flights) {
      expect(flight).toEqual({ center: [TARGET.longitude, TARGET.latitude], zoom: 13, duration });
    }
    expect((map.options as { fadeDuration?: number }).fadeDuration).toBe(fade);
    // The user's own "Center map" still flies.
    fireEvent.click(screen.getByRole("button", { name: "Center map" }));
    expect(map.flights.at(-1)?.duration).toBe(650);
  });
});

describe("a window without a GPU", () => {
  afterEach(() => {
    delete document.documentElement.dataset.rendering;
  });

  it.each([
    ["software", 1],
    ["accelerated", 0],
  ])("rendering %s, draws the settled map once more (%i frame), and not again for that frame", (rendering, extra) => {
    document.documentElement.dataset.rendering = rendering;
    renderMap();
    const map = FakeMap.last();
    // A frame (a route line, say), then the map settles: one more frame a moment later.
    map.fire("render");
    map.fire("idle");
    expect(map.repaints).toBe(0);
    advance(200);
    expect(map.repaints).toBe(extra);
    // That frame settles too, and asks for nothing more; nor does an idle without a frame.
    map.fire("render");
    map.fire("idle");
    map.fire("idle");
    advance(1_000);
    expect(map.repaints).toBe(extra);
    // Frames in a burst get one extra frame after the last settle.
    for (let i = 0; i < 3; i += 1) {
      map.fire("render");
      map.fire("idle");
      advance(50);
    }
    advance(200);
    expect(map.repaints).toBe(2 * extra);
  });

  it("draws no extra frame for a map already removed", () => {
    document.documentElement.dataset.rendering = "software";
    const { unmount } = renderMap();
    const map = FakeMap.last();
    map.fire("render");
    map.fire("idle");
    unmount();
    advance(1_000);
    expect(map.repaints).toBe(0);
  });
});

describe("status popover", () => {
  it("shows the provider, reloads with the first provider and closes on a press outside", () => {
    renderMap({ providerPreference: "fallback" });
    const map = FakeMap.last();
    advance(23000); // switched to OpenStreetMap
    act(() => map.fire("idle"));

    fireEvent.click(statusButton());
    expect(statusButton()).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("\u00a9 OpenStreetMap contributors", { selector: ".map-status-popover span" })).toBeVisible();
    fireEvent.click(screen.getByRole("button", { name: "Reload map" }));
    expect(statusButton()).toHaveAttribute("aria-expanded", "false");
    expect(statusButton()).toHaveAccessibleName("Map status: OpenFreeMap. Loading map");
    expect(map.styles.at(-1)?.style).toBe(FALLBACK_PROVIDER.style);

    fireEvent.click(statusButton());
    fireEvent.pointerDown(document.body);
    expect(statusButton()).toHaveAttribute("aria-expanded", "false");
  });
});

describe("basic map", () => {
  it("stands in when the library cannot draw, and Retry MapLibre brings the map back with its marker", () => {
    fakeMapState.webgl = false;
    renderMap();
    expect(FakeMap.instances).toHaveLength(0);
    expect(notice()).toBe("MapLibre could not initialize. Basic map mode is available.");
    expect(screen.getByLabelText("Fallback interactive map")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Center map" })).toBeDisabled();

    fakeMapState.webgl = true;
    fireEvent.click(screen.getByRole("button", { name: "Retry MapLibre" }));
    expect(FakeMap.instances).toHaveLength(1);
    expect(screen.queryByLabelText("Fallback interactive map")).toBeNull();
    expect(FakeMarker.instances).toHaveLength(1);
    expect(FakeMap.last().options.container).toContainElement(FakeMarker.instances[0].element);
  });

  it("also stands in when creating the map throws", () => {
    fakeMapState.throwOnCreate = true;
    renderMap();
    expect(screen.getByLabelText("Fallback interactive map")).toBeInTheDocument();
  });
});

describe("library loaded on demand", () => {
  // The library's load, held until the test lets it finish or fail.
  function holdLibraryLoad() {
    const load = { resolve: () => {}, reject: () => {}, calls: 0 };
    fakeMapState.libraryLoaded = false;
    fakeMapState.libraryLoad = () => {
      load.calls += 1;
      return new Promise((resolve, reject) => {
        load.resolve = () => {
          fakeMapState.libraryLoaded = true;
          resolve(undefined);
        };
        load.reject = () => reject(new Error("chunk missing"));
      });
    };
    return load;
  }

  it("shows the map area loading until the library arrives, then creates the map", async () => {
    const load = holdLibraryLoad();
    renderMap();
    expect(FakeMap.instances).toHaveLength(0);
    expect(statusButton()).toHaveAccessibleName(`Map status: ${PRIMARY_PROVIDER.label}. Loading map`);
    expect(screen.queryByLabelText("Fallback interactive map")).toBeNull();

    await act(async () => load.resolve());
    expect(FakeMap.instances).toHaveLength(1);
    expect(FakeMarker.instances).toHaveLength(1);
    expect(load.calls).toBe(1);
  });

  it("falls back to the basic map when the library cannot load, and Retry loads it again", async () => {
    let load = holdLibraryLoad();
    renderMap();
    await act(async () => load.reject());
    expect(screen.getByLabelText("Fallback interactive map")).toBeInTheDocument();
    expect(notice()).toBe("MapLibre could not initialize. Basic map mode is available.");

    load = holdLibraryLoad();
    fireEvent.click(screen.getByRole("button", { name: "Retry MapLibre" }));
    await act(async () => load.resolve());
    expect(FakeMap.instances).toHaveLength(1);
    expect(screen.queryByLabelText("Fallback interactive map")).toBeNull();
  });

  it("does not load the library without WebGL 2", () => {
    const load = holdLibraryLoad();
    fakeMapState.webgl = false;
    renderMap();
    expect(load.calls).toBe(0);
    expect(screen.getByLabelText("Fallback interactive map")).toBeInTheDocument();
  });

  it("leaves nothing behind when the view went away before the library's load ended", async () => {
    const load = holdLibraryLoad();
    const { unmount } = renderMap();
    unmount();
    await act(async () => load.reject());
    expect(FakeMap.instances).toHaveLength(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

it("removes the map, its markers and timers when it goes away", () => {
  const { unmount } = renderMap({ routeStops: [{ latitude: 1, longitude: 1 }] });
  const map = FakeMap.last();
  act(() => map.fire("style.load"));
  advance(1);
  unmount();
  expect(map.removed).toBe(true);
  expect(FakeMarker.instances.every((marker) => marker.removed)).toBe(true);
  expect(vi.getTimerCount()).toBe(0);
});
