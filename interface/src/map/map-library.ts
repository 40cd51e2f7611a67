// The map library, loaded on demand so that the page paints before it arrives, and handed out only
// after it knows where its worker script is. The page runs under a policy without inline or eval'd
// script and on a scheme the library cannot derive addresses from, so the worker is a module file of
// its own, served with the interface files.
import type * as MapLibreModule from "maplibre-gl";
import "maplibre-gl/dist/maplibre-gl.css";
import { MAP_WORKER_FILE } from "./map-worker-file";

export type MapLibrary = typeof MapLibreModule;

let loaded: MapLibrary | null = null;
let loading: Promise<MapLibrary> | null = null;

/** Starts loading the library once; a failed load may be tried again. */
export function loadMapLibrary(): Promise<MapLibrary> {
  loading ??= import("maplibre-gl").then(
    (library) => {
      library.setWorkerUrl(`/${MAP_WORKER_FILE}`);
      // In a WebKit view the library starts up to three workers, each with its own copy of the
      // worker script and heap; the one map of the window keeps a single worker busy.
      library.setWorkerCount(1);
      loaded = library;
      return library;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** The library once loaded, otherwise null. */
export function loadedMapLibrary(): MapLibrary | null {
  return loaded;
}

/** The loaded library; only for code that runs while a map exists. */
export function mapLibrary(): MapLibrary {
  if (!loaded) throw new Error("The map library has not loaded");
  return loaded;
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
