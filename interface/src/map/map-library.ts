// The map library, handed out only after it knows where its worker script is. The page runs under a
// policy without inline or eval'd script and on a scheme the library cannot derive addresses from, so
// the worker is built as a file of its own and served with the interface files.
import * as maplibregl from "maplibre-gl";
import "maplibre-gl/dist/maplibre-gl.css";
import workerUrl from "maplibre-gl/dist/maplibre-gl-worker.mjs?worker&url";

let configured = false;

export type MapLibrary = typeof maplibregl;

export function mapLibrary(): MapLibrary {
  if (!configured) {
    maplibregl.setWorkerUrl(workerUrl);
    configured = true;
  }
  return maplibregl;
}

/**
 * Whether the web view can give the library the WebGL 2 context it draws with. Without one the library
 * still constructs a map but never draws it, so the view checks first.
 */
export function canRenderMaps(): boolean {
  if (typeof WebGL2RenderingContext === "undefined") return false;
  try {
    const context = document.createElement("canvas").getContext("webgl2");
    if (!context) return false;
    context.getExtension("WEBGL_lose_context")?.loseContext();
    return true;
  } catch {
    return false;
  }
}
