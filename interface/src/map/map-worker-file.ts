/** Where the build puts the map library's worker module, under the interface's root. */
export const MAP_WORKER_FILE = "assets/map-worker.js";
