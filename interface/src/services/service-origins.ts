// Addresses of the public services the interface calls. The build passes them in (the desktop build
// derives the page's content security policy from the same settings), so tests can point them at
// stub servers; without a setting the public services are used. A test build of the application
// may also hand the page other origins at start-up, which then take precedence.

function origin(value: unknown, fallback: string): string {
  const text = typeof value === "string" ? value.trim() : "";
  return (text === "" ? fallback : text).replace(/\/+$/, "");
}

const env = import.meta.env;
const given: Record<string, unknown> =
  (globalThis as { __QUORVANE_SERVICE_ORIGINS__?: Record<string, unknown> }).__QUORVANE_SERVICE_ORIGINS__ ?? {};

function setting(name: string, fallback: string): string {
  return origin(given[name], origin(env[`VITE_${name}`], fallback));
}

/** Nominatim geocoding. */
export const GEOCODING_ORIGIN = setting("QUORVANE_GEOCODING_ORIGIN", "https://nominatim.openstreetmap.org");
/** Valhalla street routing. */
export const ROUTING_ORIGIN = setting("QUORVANE_ROUTING_ORIGIN", "https://valhalla1.openstreetmap.de");
/** OpenFreeMap vector styles and tiles. */
export const STYLE_ORIGIN = setting("QUORVANE_STYLE_ORIGIN", "https://tiles.openfreemap.org");
/** OpenStreetMap raster tiles. */
export const TILE_ORIGIN = setting("QUORVANE_TILE_ORIGIN", "https://tile.openstreetmap.org");
/** The OpenStreetMap website, for the copyright link (never fetched). */
export const OPENSTREETMAP_WEBSITE = "https://www.openstreetmap.org";
