// The two map providers, their loading order and timings, tile arithmetic and the area ring.
import type { StyleSpecification } from "maplibre-gl";
import type { MapProviderPreference } from "../storage/records";
import { offsetByMeters, toDegrees, toRadians, type LatLon } from "../geometry/earth";
import { rendersInSoftware } from "../frame/rendering";
import { STYLE_ORIGIN, TILE_ORIGIN } from "../services/service-origins";

export type MapProviderId = "primary" | "fallback";

export interface MapProvider {
  id: MapProviderId;
  label: string;
  attribution: string;
  /** A complete style document, or the address of one. */
  style: StyleSpecification | string;
}

export const MAP_LOAD_TIMEOUT_MS = 7000;
/** Delays before the first and the second same-style retry. */
export const MAP_RETRY_DELAYS_MS: readonly number[] = [600, 1400];
export const MAP_NOTICE_DURATION_MS = 5000;

export const OSM_ATTRIBUTION = "\u00a9 OpenStreetMap contributors";
export const RASTER_SOURCE_ID = "openstreetmap-raster";

/** A raster tile of the OpenStreetMap tile service. */
export function rasterTileUrl(zoom: number | string, x: number | string, y: number | string): string {
  return `${TILE_ORIGIN}/${zoom}/${x}/${y}.png`;
}

/**
 * The primary provider's raster style. Without a GPU (`software`) tiles show at once: a fade draws the
 * map again every frame for 0.3 s after each tile, which there holds the page's main thread (and typed
 * keys) while the map loads.
 */
export function primaryRasterStyle(software = rendersInSoftware()): StyleSpecification {
  return {
    version: 8,
    sources: {
      [RASTER_SOURCE_ID]: {
        type: "raster",
        tiles: [rasterTileUrl("{z}", "{x}", "{y}")],
        tileSize: 256,
        attribution: OSM_ATTRIBUTION,
        maxzoom: 19,
      },
    },
    layers: [
      software
        ? { id: RASTER_SOURCE_ID, type: "raster", source: RASTER_SOURCE_ID, paint: { "raster-fade-duration": 0 } }
        : { id: RASTER_SOURCE_ID, type: "raster", source: RASTER_SOURCE_ID },
    ],
  };
}

export const PRIMARY_PROVIDER: MapProvider = Object.freeze({
  id: "primary",
  label: "OpenStreetMap",
  attribution: OSM_ATTRIBUTION,
  style: primaryRasterStyle(),
});

export const FALLBACK_PROVIDER: MapProvider = Object.freeze({
  id: "fallback",
  label: "OpenFreeMap",
  attribution: "\u00a9 OpenStreetMap contributors \u00b7 OpenFreeMap",
  style: `${STYLE_ORIGIN}/styles/liberty`,
});

/** "automatic" and "primary" (and anything unknown) load OpenStreetMap first. */
export function orderMapProviders(preference: MapProviderPreference | string): MapProvider[] {
  return preference === "fallback" ? [FALLBACK_PROVIDER, PRIMARY_PROVIDER] : [PRIMARY_PROVIDER, FALLBACK_PROVIDER];
}

// ---- Tile arithmetic: OpenStreetMap tile numbering on Web Mercator, fractional values allowed ----

export function longitudeToTileX(longitude: number, zoom: number): number {
  return ((longitude + 180) / 360) * 2 ** zoom;
}

export function latitudeToTileY(latitude: number, zoom: number): number {
  return ((1 - Math.asinh(Math.tan(toRadians(latitude))) / Math.PI) / 2) * 2 ** zoom;
}

export function tileXToLongitude(x: number, zoom: number): number {
  return (x / 2 ** zoom) * 360 - 180;
}

export function tileYToLatitude(y: number, zoom: number): number {
  return toDegrees(Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / 2 ** zoom))));
}

// ---- The area ring -------------------------------------------------------------------------------

const RING_SEGMENTS = 64;

/** A closed ring of 65 [longitude, latitude] points around the centre, starting due east. */
export function radiusPolygon(center: LatLon, radiusMeters: number): [number, number][] {
  const ring: [number, number][] = [];
  for (let i = 0; i < RING_SEGMENTS; i += 1) {
    const theta = (i / RING_SEGMENTS) * 2 * Math.PI;
    const point = offsetByMeters(center, Math.sin(theta) * radiusMeters, Math.cos(theta) * radiusMeters);
    ring.push([point.longitude, point.latitude]);
  }
  // The closing point repeats the first exactly (sin 2π is not exactly 0 in floating point).
  ring.push([ring[0][0], ring[0][1]]);
  return ring;
}
