// The interactive map of the Map page, and the plain tile map that stands in when the map library
// cannot start.
import {
  ChevronDown,
  CircleCheck,
  LocateFixed,
  MapPin,
  Minus,
  Plus,
  RotateCw,
  TriangleAlert,
  X,
} from "lucide-react";
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type PointerEvent,
  type WheelEvent,
} from "react";
import type { ActiveSimulation } from "../device/types";
import { usePageSettled } from "../frame/page-settled";
import { OPENSTREETMAP_WEBSITE } from "../services/service-origins";
import type { MapProviderPreference } from "../storage/records";
import { MAP_TEXTS, MapEngine, type MapEngineView, type MapLocation, type MapPoint, type OverlayInput } from "./map-engine";
import {
  OSM_ATTRIBUTION,
  latitudeToTileY,
  longitudeToTileX,
  orderMapProviders,
  rasterTileUrl,
  tileXToLongitude,
  tileYToLatitude,
  type MapProvider,
} from "./map-styles";

export type { MapLocation, MapPoint } from "./map-engine";

export interface MapViewProps {
  target: MapLocation;
  /** A simulation runs: picking is off and the marker cannot be dragged. */
  active?: boolean;
  simulation?: ActiveSimulation | null;
  radiusMeters?: number;
  showRadius?: boolean;
  providerPreference?: MapProviderPreference;
  /** While above 0 the camera follows the target. */
  focusRequest?: number;
  routePreview?: readonly MapPoint[];
  routeStops?: readonly MapPoint[];
  showTargetMarker?: boolean;
  onSelect: (location: MapLocation) => void;
}

const NO_POINTS: readonly MapPoint[] = [];

export function MapView({
  target,
  active = false,
  simulation = null,
  radiusMeters = 2,
  showRadius = false,
  providerPreference = "automatic",
  focusRequest = 0,
  routePreview = NO_POINTS,
  routeStops = NO_POINTS,
  showTargetMarker = true,
  onSelect,
}: MapViewProps) {
  const [providers] = useState(() => orderMapProviders(providerPreference));
  const [provider, setProvider] = useState<MapProvider>(providers[0]);
  const [ready, setReady] = useState(false);
  const [basicMap, setBasicMap] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [creation, setCreation] = useState(0);
  const [mapVersion, setMapVersion] = useState(0);
  const containerRef = useRef<HTMLDivElement>(null);
  const statusRef = useRef<HTMLDivElement>(null);

  const overlays: OverlayInput = { target, simulation, radiusMeters, showRadius, routePreview, routeStops };
  // Map events read the props current at the event, not those of the render that created the map.
  const latest = useRef({ active, onSelect, overlays, target });
  useLayoutEffect(() => {
    latest.current = { active, onSelect, overlays, target };
  });

  const [engine] = useState(() => {
    const view: MapEngineView = {
      setProvider,
      setReady,
      setBasicMap,
      setNotice,
      mapCreated: () => setMapVersion((version) => version + 1),
      requestCreation: () => setCreation((count) => count + 1),
      latest: () => latest.current,
    };
    return new MapEngine(providers, view);
  });

  const pageSettled = usePageSettled();
  useEffect(() => {
    if (!pageSettled) return undefined;
    engine.create(containerRef.current, latest.current.target);
    return () => engine.destroy();
  }, [engine, creation, pageSettled]);

  useEffect(() => () => engine.dispose(), [engine]);

  useEffect(() => {
    engine.syncTargetMarker(target, active, showTargetMarker);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the coordinates: a new target at the same place moves nothing.
  }, [engine, mapVersion, active, showTargetMarker, target.latitude, target.longitude]);

  useEffect(() => {
    engine.syncOverlays(latest.current.overlays);
  }, [engine, ready, radiusMeters, showRadius, routePreview, routeStops, simulation, target]);

  useEffect(() => {
    engine.follow(target, focusRequest);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the coordinates: a new target at the same place is no move.
  }, [engine, mapVersion, focusRequest, target.latitude, target.longitude]);

  useEffect(() => {
    if (!popoverOpen) return;
    const closeOutside = (event: Event) => {
      if (!statusRef.current?.contains(event.target as Node)) setPopoverOpen(false);
    };
    document.addEventListener("pointerdown", closeOutside);
    return () => document.removeEventListener("pointerdown", closeOutside);
  }, [popoverOpen]);

  const statusText = ready ? "Map ready" : "Loading map";

  return (
    <section className="map-canvas-wrap" aria-label="Interactive location map">
      <div ref={containerRef} className="map-canvas" aria-label={MAP_TEXTS.containerLabel} />
      {basicMap ? (
        <BasicTileMap target={target} active={active} onSelect={onSelect} onRetry={() => engine.reloadMap()} />
      ) : null}
      <div className="map-vignette" aria-hidden="true" />
      <button
        type="button"
        className="map-center-button"
        aria-label="Center map"
        title="Center map"
        disabled={basicMap}
        onClick={() => engine.centerMap(latest.current.target)}
      >
        <LocateFixed size={18} aria-hidden="true" />
      </button>
      <div className="map-status-control" ref={statusRef}>
        <button
          type="button"
          className="map-status-button"
          aria-label={`Map status: ${provider.label}. ${statusText}`}
          aria-expanded={popoverOpen}
          onClick={() => setPopoverOpen((open) => !open)}
        >
          {ready ? (
            <CircleCheck size={15} aria-hidden="true" />
          ) : (
            <RotateCw size={15} className="spin-soft" aria-hidden="true" />
          )}
          <span>{statusText}</span>
          <ChevronDown size={14} aria-hidden="true" />
        </button>
        {popoverOpen ? (
          <div className="map-status-popover">
            <strong>{provider.label}</strong>
            <span>{provider.attribution}</span>
            <button
              type="button"
              className="text-button"
              onClick={() => {
                setPopoverOpen(false);
                engine.reloadMap();
              }}
            >
              <RotateCw size={14} aria-hidden="true" />
              Reload map
            </button>
          </div>
        ) : null}
      </div>
      {notice ? (
        <div className="map-toast" role="status">
          <span>{notice}</span>
          <button
            type="button"
            className="icon-button"
            aria-label="Dismiss map notification"
            onClick={() => engine.dismissNotice()}
          >
            <X size={15} aria-hidden="true" />
          </button>
        </div>
      ) : null}
    </section>
  );
}

// ---- BasicTileMap ---------------------------------------------------------------------------------

export const BASIC_MIN_ZOOM = 3;
export const BASIC_MAX_ZOOM = 18;
const BASIC_START_ZOOM = 11;
const BASIC_MAX_LATITUDE = 85;
/** Pointer movement up to this many pixels is a click, beyond it a drag. */
const CLICK_SLOP_PX = 4;

export interface BasicTileMapProps {
  target: MapLocation;
  active: boolean;
  onSelect: (location: MapLocation) => void;
  onRetry: () => void;
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** Keeps a longitude within −180 … 180, so that tile numbers stay valid past the antimeridian. */
function wrapLongitude(longitude: number): number {
  if (longitude >= -180 && longitude <= 180) return longitude;
  return ((((longitude + 180) % 360) + 360) % 360) - 180;
}

function tileSource(zoom: number, x: number, y: number): string | undefined {
  const count = 2 ** zoom;
  if (y < 0 || y >= count) return undefined;
  return rasterTileUrl(zoom, ((x % count) + count) % count, y);
}

/** The location under a point of the 3 × 3 grid, given as fractions of its width and height. */
export function gridPointLocation(center: MapPoint, zoom: number, fx: number, fy: number): MapPoint {
  const cx = Math.floor(longitudeToTileX(center.longitude, zoom));
  const cy = Math.floor(latitudeToTileY(center.latitude, zoom));
  return {
    latitude: tileYToLatitude(cy - 1 + 3 * fy, zoom),
    longitude: wrapLongitude(tileXToLongitude(cx - 1 + 3 * fx, zoom)),
  };
}

/** The centre after a drag of (fx, fy) times the visible area's size; the area spans two tiles. */
export function draggedCenter(pressCenter: MapPoint, zoom: number, fx: number, fy: number): MapPoint {
  const x = longitudeToTileX(pressCenter.longitude, zoom) - fx * 2;
  const y = latitudeToTileY(pressCenter.latitude, zoom) - fy * 2;
  return {
    latitude: clamp(tileYToLatitude(y, zoom), -BASIC_MAX_LATITUDE, BASIC_MAX_LATITUDE),
    longitude: wrapLongitude(tileXToLongitude(x, zoom)),
  };
}

/** The centre after an arrow key (0.08° at zoom 11, doubling with each step out), or null for other keys. */
export function arrowKeyCenter(center: MapPoint, zoom: number, key: string): MapPoint | null {
  const step = 0.08 * 2 ** (BASIC_START_ZOOM - zoom);
  let { latitude, longitude } = center;
  if (key === "ArrowUp") latitude = Math.min(BASIC_MAX_LATITUDE, latitude + step);
  else if (key === "ArrowDown") latitude = Math.max(-BASIC_MAX_LATITUDE, latitude - step);
  else if (key === "ArrowLeft") longitude = wrapLongitude(longitude - step);
  else if (key === "ArrowRight") longitude = wrapLongitude(longitude + step);
  else return null;
  return { latitude, longitude };
}

export function BasicTileMap({ target, active, onSelect, onRetry }: BasicTileMapProps) {
  const [zoom, setZoom] = useState(BASIC_START_ZOOM);
  // Its own centre: later target changes move only the pin.
  const [center, setCenter] = useState<MapPoint>(() => ({ latitude: target.latitude, longitude: target.longitude }));
  const rootRef = useRef<HTMLDivElement>(null);
  const press = useRef<{ x: number; y: number; center: MapPoint } | null>(null);
  const releasedDrag = useRef(false);

  const cx = Math.floor(longitudeToTileX(center.longitude, zoom));
  const cy = Math.floor(latitudeToTileY(center.latitude, zoom));
  const pinLeft = ((longitudeToTileX(target.longitude, zoom) - cx + 1) / 3) * 100;
  const pinTop = ((latitudeToTileY(target.latitude, zoom) - cy + 1) / 3) * 100;

  const zoomBy = (step: number) => setZoom((current) => clamp(current + step, BASIC_MIN_ZOOM, BASIC_MAX_ZOOM));

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    press.current = { x: event.clientX, y: event.clientY, center };
    releasedDrag.current = false;
    try {
      event.currentTarget.setPointerCapture?.(event.pointerId);
    } catch {
      // Capture is a nicety; panning works without it.
    }
  };

  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    const start = press.current;
    press.current = null;
    if (!start) return;
    const dx = event.clientX - start.x;
    const dy = event.clientY - start.y;
    if (Math.abs(dx) <= CLICK_SLOP_PX && Math.abs(dy) <= CLICK_SLOP_PX) return;
    releasedDrag.current = true;
    const area = rootRef.current?.getBoundingClientRect();
    if (!area || area.width <= 0 || area.height <= 0) return;
    setCenter(draggedCenter(start.center, zoom, dx / area.width, dy / area.height));
  };

  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    if (releasedDrag.current) {
      releasedDrag.current = false;
      return;
    }
    if (active) return;
    const grid = event.currentTarget.getBoundingClientRect();
    if (grid.width <= 0 || grid.height <= 0) return;
    const fx = (event.clientX - grid.left) / grid.width;
    const fy = (event.clientY - grid.top) / grid.height;
    onSelect({ ...gridPointLocation(center, zoom, fx, fy), label: "Selected on backup map" });
  };

  const onWheel = (event: WheelEvent<HTMLDivElement>) => zoomBy(event.deltaY < 0 ? 1 : -1);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "+" || event.key === "=") zoomBy(1);
    else if (event.key === "-") zoomBy(-1);
    else {
      const moved = arrowKeyCenter(center, zoom, event.key);
      if (!moved) return;
      setCenter(moved);
    }
    event.preventDefault();
    event.stopPropagation();
  };

  const tiles: { key: string; src: string | undefined }[] = [];
  for (let dy = -1; dy <= 1; dy += 1) {
    for (let dx = -1; dx <= 1; dx += 1) {
      tiles.push({ key: `${dx},${dy}`, src: tileSource(zoom, cx + dx, cy + dy) });
    }
  }

  return (
    <div ref={rootRef} className="map-raster-fallback" aria-label="Fallback interactive map">
      <div
        className="map-raster-tiles"
        role="application"
        tabIndex={0}
        aria-label="Fallback map. Drag or use arrow keys to move, use plus and minus to zoom, or click to select a location."
        data-zoom={zoom}
        onPointerDown={onPointerDown}
        onPointerUp={onPointerUp}
        onClick={onClick}
        onWheel={onWheel}
        onKeyDown={onKeyDown}
      >
        {tiles.map((tile) => (
          <img key={tile.key} src={tile.src} alt="" draggable={false} />
        ))}
        <span
          className={active ? "map-raster-pin is-active" : "map-raster-pin"}
          style={{ left: `${pinLeft}%`, top: `${pinTop}%` }}
        >
          <MapPin size={32} fill="currentColor" strokeWidth={2.5} aria-hidden="true" />
        </span>
      </div>
      <div className="map-raster-toolbar" role="group" aria-label="Map zoom controls">
        <button type="button" aria-label="Zoom in" title="Zoom in" onClick={() => zoomBy(1)}>
          <Plus size={16} aria-hidden="true" />
        </button>
        <button type="button" aria-label="Zoom out" title="Zoom out" onClick={() => zoomBy(-1)}>
          <Minus size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="map-raster-notice">
        <TriangleAlert size={15} aria-hidden="true" />
        <span>Basic map mode</span>
        <button type="button" className="text-button" onClick={onRetry}>
          Retry MapLibre
        </button>
      </div>
      <p className="map-attribution">
        <a href={`${OPENSTREETMAP_WEBSITE}/copyright`} target="_blank" rel="noreferrer">
          {OSM_ATTRIBUTION}
        </a>
      </p>
    </div>
  );
}
