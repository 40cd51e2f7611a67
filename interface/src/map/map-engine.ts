// Drives one MapLibre map for MapView: creation, the load watchdog with its retries and provider switch,
// the overlay sources, the markers and the camera. React state reaches it only through `MapEngineView`.
import type { GeoJSONSource, Map as MapLibreMap, Marker } from "maplibre-gl";
import type { ActiveSimulation } from "../device/types";
import { rendersInSoftware } from "../frame/rendering";
import { canRenderMaps, loadMapLibrary, loadedMapLibrary, mapLibrary } from "./map-library";
import {
  MAP_LOAD_TIMEOUT_MS,
  MAP_NOTICE_DURATION_MS,
  MAP_RETRY_DELAYS_MS,
  radiusPolygon,
  type MapProvider,
} from "./map-styles";

export interface MapPoint {
  latitude: number;
  longitude: number;
}

export interface MapLocation extends MapPoint {
  label: string;
}

export interface OverlayInput {
  target: MapPoint;
  simulation: ActiveSimulation | null;
  radiusMeters: number;
  showRadius: boolean;
  routePreview: readonly MapPoint[];
  routeStops: readonly MapPoint[];
}

/** What the engine needs of the component: its state setters and the props current at an event. */
export interface MapEngineView {
  setProvider(provider: MapProvider): void;
  setReady(ready: boolean): void;
  setBasicMap(on: boolean): void;
  setNotice(text: string | null): void;
  /** A map was just created (the component re-runs its marker and camera steps). */
  mapCreated(): void;
  /** No map exists: ask the component to run creation again. */
  requestCreation(): void;
  latest(): { active: boolean; onSelect: (location: MapLocation) => void; overlays: OverlayInput };
}

export const MAP_TEXTS = {
  initFailed: "MapLibre could not initialize. Basic map mode is available.",
  tilesUnavailable:
    "Map tiles are unavailable. The map remains interactive; you can also enter coordinates manually.",
  retrying: "Retrying the interactive map\u2026",
  containerLabel:
    "Map. Drag to move, scroll to zoom, click to select a location, or drag the marker to refine it.",
} as const;

export const AREA_SOURCE = "quorvane-area";
export const ROUTE_SOURCE = "quorvane-route";

/** How long after the map settles its extra frame is drawn in a window without a GPU. */
const SETTLED_REDRAW_DELAY_MS = 200;

const EMPTY_COLLECTION = { type: "FeatureCollection", features: [] } as const;

function lineFeature(points: readonly MapPoint[]) {
  return {
    type: "Feature" as const,
    properties: {},
    geometry: { type: "LineString" as const, coordinates: points.map((p) => [p.longitude, p.latitude]) },
  };
}

export function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** Whether two point lists hold the same places in the same order (a status brings a new copy each time). */
export function samePoints(a: readonly MapPoint[] | null, b: readonly MapPoint[] | null): boolean {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  return a.every((point, index) => point.latitude === b[index].latitude && point.longitude === b[index].longitude);
}

/** The area ring as drawn: none, or its centre and radius. */
type AreaKey = { latitude: number; longitude: number; radius: number } | null;

/** What the overlays show now; each is redrawn only when its own input changed. */
interface DrawnOverlays {
  area: AreaKey | undefined;
  route: readonly MapPoint[] | undefined;
  /** The stops with markers, or null while a simulation hides them. */
  stops: readonly MapPoint[] | null | undefined;
}

const NOTHING_DRAWN: DrawnOverlays = { area: undefined, route: undefined, stops: undefined };

function sameArea(a: AreaKey, b: AreaKey): boolean {
  if (a === null || b === null) return a === b;
  return a.latitude === b.latitude && a.longitude === b.longitude && a.radius === b.radius;
}

function markerElement(className: string, text?: string): HTMLElement {
  const element = document.createElement("div");
  element.className = className;
  element.setAttribute("aria-hidden", "true");
  if (text !== undefined) element.textContent = text;
  return element;
}

export class MapEngine {
  private map: MapLibreMap | null = null;
  private container: HTMLElement | null = null;
  private ready = false;
  private providerIndex = 0;
  private retryCount = 0;
  private watchdog: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private observer: ResizeObserver | null = null;
  private targetMarker: Marker | null = null;
  private positionMarker: Marker | null = null;
  private stopMarkers: Marker[] = [];
  private drawn: DrawnOverlays = NOTHING_DRAWN;
  private springFrame: number | null = null;
  private settleTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(
    private readonly providers: readonly MapProvider[],
    private readonly view: MapEngineView,
  ) {}

  hasMap(): boolean {
    return this.map !== null;
  }

  // ---- creation and teardown ----------------------------------------------------------------------

  create(container: HTMLElement | null, center: MapPoint): void {
    this.disposed = false;
    if (!container || this.map) return;
    if (!canRenderMaps()) {
      this.view.setBasicMap(true);
      this.showNotice(MAP_TEXTS.initFailed);
      return;
    }
    const library = loadedMapLibrary();
    if (!library) {
      // The library arrives after the page's first paint; creation runs again once it is here.
      loadMapLibrary().then(
        () => {
          if (!this.disposed) this.view.requestCreation();
        },
        () => {
          if (this.disposed) return;
          this.view.setBasicMap(true);
          this.showNotice(MAP_TEXTS.initFailed);
        },
      );
      return;
    }
    this.container = container;
    this.providerIndex = 0;
    this.retryCount = 0;
    let map: MapLibreMap;
    try {
      map = new library.Map({
        container,
        style: this.providers[0].style,
        center: [center.longitude, center.latitude],
        zoom: 10.6,
        // Without a GPU labels placed anew show at once, for the reason the raster tiles do (map-styles.ts).
        ...(rendersInSoftware() ? { fadeDuration: 0 } : {}),
        attributionControl: false,
        cooperativeGestures: false,
        keyboard: true,
        doubleClickZoom: true,
        dragPan: true,
        dragRotate: false,
        pitchWithRotate: false,
        maxPitch: 0,
        scrollZoom: true,
        touchZoomRotate: true,
        locale: { "Map.Title": MAP_TEXTS.containerLabel },
      });
    } catch {
      this.view.setBasicMap(true);
      this.showNotice(MAP_TEXTS.initFailed);
      return;
    }
    this.map = map;
    try {
      map.addControl(new library.NavigationControl({ showCompass: false }), "top-right");
      map.addControl(new library.AttributionControl({ compact: true }), "bottom-right");
    } catch {
      // The map works without its controls.
    }
    map.on("click", (event) => {
      const { active, onSelect } = this.view.latest();
      if (active) return;
      onSelect({ latitude: event.lngLat.lat, longitude: event.lngLat.lng, label: "Selected on map" });
    });
    map.on("style.load", () => {
      this.addOverlayLayers();
      this.markMapReady();
      // Applying a style drops the overlay data; draw it again at once.
      this.drawn = { ...this.drawn, area: undefined, route: undefined };
      this.syncOverlays(this.view.latest().overlays);
    });
    // Tile and style failures surface through the load watchdog's notices, not the console.
    map.on("error", () => undefined);
    map.on("load", () => this.markMapReady());
    map.on("idle", () => this.markMapReady());
    if (rendersInSoftware()) this.redrawOnceSettled(map);
    this.armLoadWatchdog();
    if (typeof ResizeObserver !== "undefined") {
      this.observer = new ResizeObserver(() => this.map?.resize());
      this.observer.observe(container);
    }
    this.view.mapCreated();
  }

  /** Stops the observer and the load timers, removes every marker and the map. */
  destroy(): void {
    this.observer?.disconnect();
    this.observer = null;
    this.clearLoadTimers();
    if (this.springFrame !== null) cancelAnimationFrame(this.springFrame);
    this.springFrame = null;
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.settleTimer = null;
    this.targetMarker?.remove();
    this.targetMarker = null;
    this.positionMarker?.remove();
    this.positionMarker = null;
    this.removeStopMarkers();
    this.drawn = NOTHING_DRAWN;
    const map = this.map;
    this.map = null;
    if (this.ready) {
      this.ready = false;
      this.view.setReady(false);
    }
    try {
      map?.remove();
    } catch {
      // Nothing is left to clean up.
    }
  }

  /** Ends the notice timer too; for the component's final unmount. */
  dispose(): void {
    this.disposed = true;
    this.destroy();
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
  }

  /**
   * Without a GPU the web view now and then leaves the map's last frame off the screen: a route line
   * the map has drawn stayed unseen until something else moved the map. So once the map has settled
   * after drawing, it draws once more a moment later, when the page is calm; that frame is its own and
   * asks for no further one.
   */
  private redrawOnceSettled(map: MapLibreMap): void {
    let drewSinceSettled = false;
    let ownFrame = false;
    map.on("render", () => {
      if (ownFrame) ownFrame = false;
      else drewSinceSettled = true;
    });
    map.on("idle", () => {
      if (!drewSinceSettled) return;
      drewSinceSettled = false;
      if (this.settleTimer !== null) clearTimeout(this.settleTimer);
      this.settleTimer = setTimeout(() => {
        this.settleTimer = null;
        if (this.map !== map) return;
        ownFrame = true;
        map.triggerRepaint();
      }, SETTLED_REDRAW_DELAY_MS);
    });
  }

  // ---- loading ------------------------------------------------------------------------------------

  private clearLoadTimers(): void {
    if (this.watchdog !== null) clearTimeout(this.watchdog);
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.watchdog = null;
    this.retryTimer = null;
  }

  markMapReady(): void {
    this.clearLoadTimers();
    this.retryCount = 0;
    if (!this.ready) {
      this.ready = true;
      this.view.setReady(true);
    }
    this.dismissNotice();
    this.container?.setAttribute("data-map-idle", "true");
  }

  private armLoadWatchdog(): void {
    if (this.watchdog !== null) clearTimeout(this.watchdog);
    this.watchdog = setTimeout(() => {
      this.watchdog = null;
      this.onLoadTimeout();
    }, MAP_LOAD_TIMEOUT_MS);
  }

  private onLoadTimeout(): void {
    const map = this.map;
    if (!map) return;
    let loaded: boolean;
    try {
      // Without a loaded style there are no sources, and "all tiles loaded" says nothing.
      loaded = map.isStyleLoaded() === true && (map.loaded() || map.areTilesLoaded());
    } catch {
      loaded = false;
    }
    if (loaded) {
      this.markMapReady();
      return;
    }
    const provider = this.providers[this.providerIndex];
    if (this.retryCount < MAP_RETRY_DELAYS_MS.length) {
      const delay = MAP_RETRY_DELAYS_MS[this.retryCount];
      this.retryCount += 1;
      this.showNotice(`Map is loading slowly. Retrying ${provider?.label ?? "the map"}\u2026`);
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null;
        if (provider) this.applyStyle(provider);
        this.armLoadWatchdog();
      }, delay);
      return;
    }
    if (this.providerIndex + 1 < this.providers.length) {
      this.providerIndex += 1;
      this.retryCount = 0;
      const next = this.providers[this.providerIndex];
      this.view.setProvider(next);
      this.showNotice(`Using ${next.label}.`);
      this.applyStyle(next);
      this.armLoadWatchdog();
      return;
    }
    this.showNotice(MAP_TEXTS.tilesUnavailable);
  }

  private applyStyle(provider: MapProvider): void {
    try {
      // A full reload: a diff against the same document would change nothing.
      this.map?.setStyle(provider.style, { diff: false });
    } catch {
      // The watchdog decides what happens next.
    }
  }

  /** Starts over with the first provider, or creates the map again when none exists. */
  reloadMap(): void {
    this.view.setBasicMap(false);
    this.ready = false;
    this.view.setReady(false);
    this.showNotice(MAP_TEXTS.retrying);
    this.retryCount = 0;
    this.providerIndex = 0;
    this.view.setProvider(this.providers[0]);
    if (this.map) {
      if (this.retryTimer !== null) clearTimeout(this.retryTimer);
      this.retryTimer = null;
      this.applyStyle(this.providers[0]);
      this.armLoadWatchdog();
    } else {
      this.view.requestCreation();
    }
  }

  // ---- notices ------------------------------------------------------------------------------------

  showNotice(text: string): void {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.view.setNotice(text);
    this.noticeTimer = setTimeout(() => {
      this.noticeTimer = null;
      this.view.setNotice(null);
    }, MAP_NOTICE_DURATION_MS);
  }

  dismissNotice(): void {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.view.setNotice(null);
  }

  // ---- overlays -----------------------------------------------------------------------------------

  private addOverlayLayers(): void {
    const map = this.map;
    if (!map) return;
    try {
      if (!map.getSource(AREA_SOURCE)) {
        map.addSource(AREA_SOURCE, { type: "geojson", data: EMPTY_COLLECTION });
        map.addLayer({
          id: "quorvane-area-fill",
          type: "fill",
          source: AREA_SOURCE,
          paint: { "fill-color": "#5d34d0", "fill-opacity": 0.13 },
        });
        map.addLayer({
          id: "quorvane-area-line",
          type: "line",
          source: AREA_SOURCE,
          paint: { "line-color": "#6d5dfc", "line-width": 2, "line-dasharray": [2, 2] },
        });
      }
      if (!map.getSource(ROUTE_SOURCE)) {
        map.addSource(ROUTE_SOURCE, { type: "geojson", data: lineFeature([]) });
        map.addLayer({
          id: "quorvane-route-line",
          type: "line",
          source: ROUTE_SOURCE,
          paint: { "line-color": "#00cfe8", "line-width": 3 },
        });
      }
    } catch {
      // A style that refuses the overlays still shows the map.
    }
  }

  /**
   * Brings the overlays to `input`, touching only what changed: a running simulation sends a status
   * every second that mostly moves the current position, while setting a source's data makes the map
   * library re-tile it and redraw the whole map.
   */
  syncOverlays(input: OverlayInput): void {
    const map = this.map;
    if (!map || !this.ready) return;
    const library = mapLibrary();
    const simulation = input.simulation;
    const center = simulation ? simulation.center : input.target;
    const radius = simulation ? simulation.radiusMeters : input.radiusMeters;
    const area: AreaKey =
      simulation || input.showRadius ? { latitude: center.latitude, longitude: center.longitude, radius } : null;
    const route = simulation ? simulation.route : input.routePreview;
    const drawn = this.drawn;
    try {
      if (drawn.area === undefined || !sameArea(drawn.area, area)) {
        const data = area
          ? {
              type: "Feature" as const,
              properties: {},
              geometry: { type: "Polygon" as const, coordinates: [radiusPolygon(area, area.radius)] },
            }
          : EMPTY_COLLECTION;
        (map.getSource(AREA_SOURCE) as GeoJSONSource | undefined)?.setData(data);
        this.drawn = { ...this.drawn, area };
      }
      if (drawn.route === undefined || !samePoints(drawn.route, route)) {
        (map.getSource(ROUTE_SOURCE) as GeoJSONSource | undefined)?.setData(lineFeature(route));
        this.drawn = { ...this.drawn, route };
      }
    } catch {
      // Bad geometry leaves the previous drawing in place.
    }

    if (simulation) {
      const position: [number, number] = [simulation.longitude, simulation.latitude];
      if (this.positionMarker) this.positionMarker.setLngLat(position);
      else
        this.positionMarker = new library.Marker({ element: markerElement("map-current-position") })
          .setLngLat(position)
          .addTo(map);
    } else {
      this.positionMarker?.remove();
      this.positionMarker = null;
    }

    const stops = simulation ? null : input.routeStops;
    if (drawn.stops !== undefined && samePoints(drawn.stops, stops)) return;
    this.removeStopMarkers();
    this.stopMarkers = (stops ?? []).map((stop, index) =>
      new library.Marker({ element: markerElement("map-route-stop", String(index + 1)) })
        .setLngLat([stop.longitude, stop.latitude])
        .addTo(map),
    );
    this.drawn = { ...this.drawn, stops };
  }

  private removeStopMarkers(): void {
    for (const marker of this.stopMarkers) marker.remove();
    this.stopMarkers = [];
  }

  // ---- target marker and camera -------------------------------------------------------------------

  syncTargetMarker(target: MapPoint, active: boolean, show: boolean): void {
    const map = this.map;
    if (!map) return;
    if (!show) {
      this.targetMarker?.remove();
      this.targetMarker = null;
      return;
    }
    const position: [number, number] = [target.longitude, target.latitude];
    let marker = this.targetMarker;
    if (marker) {
      marker.setLngLat(position);
      const element = marker.getElement();
      element.classList.remove("is-moving");
      // Re-adding the class on the next frame replays the drop animation.
      if (this.springFrame !== null) cancelAnimationFrame(this.springFrame);
      this.springFrame = requestAnimationFrame(() => {
        this.springFrame = null;
        element.classList.add("is-moving");
      });
    } else {
      const element = markerElement("map-pin");
      const core = document.createElement("span");
      core.className = "map-pin-core";
      const ring = document.createElement("span");
      ring.className = "map-pin-ring";
      element.append(core, ring);
      const library = mapLibrary();
      marker = new library.Marker({ element, anchor: "bottom", draggable: !active }).setLngLat(position).addTo(map);
      const placed = marker;
      placed.on("dragend", () => {
        const { active: activeNow, onSelect } = this.view.latest();
        if (activeNow) return;
        const { lat, lng } = placed.getLngLat();
        onSelect({ latitude: lat, longitude: lng, label: "Marker position" });
      });
      this.targetMarker = marker;
    }
    marker.setDraggable(!active);
    marker.getElement().classList.toggle("is-active", active);
  }

  /**
   * Following the target. Without a GPU the camera jumps, as under reduced motion: each frame of a
   * flight redraws the map on the page's main thread, which then answers typed keys late, and a map
   * created with a location active flies at once.
   */
  follow(target: MapPoint, focusRequest: number): void {
    if (!this.map || focusRequest <= 0) return;
    this.flyTo(target, 13, rendersInSoftware() ? 0 : 520);
  }

  centerMap(target: MapPoint): void {
    this.flyTo(target, 11, 650);
  }

  private flyTo(target: MapPoint, minimumZoom: number, duration: number): void {
    const map = this.map;
    if (!map) return;
    try {
      map.flyTo({
        center: [target.longitude, target.latitude],
        zoom: Math.max(map.getZoom(), minimumZoom),
        duration: prefersReducedMotion() ? 0 : duration,
      });
    } catch {
      // An invalid target leaves the camera where it is.
    }
  }
}
