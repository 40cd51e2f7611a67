// The bare window's pages and the map library, over HTTP on loopback (a module worker needs an
// origin): bench/desktop/compare and the end-to-end frame check show them in the bare window.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { loopPlan } from "../../e2e/lib/loop-route.mjs";
import { STUB_PORTS } from "../../e2e/lib/stubs.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");

// The street route both windows draw: a loop around the map's centre (the application's default
// location, where its Map page and the bare map page look), well inside the view.
export const STREET_PLAN = loopPlan({ center: { latitude: 42.3916389, longitude: 1.8135278 }, radius: 9_500 });

// Serves tiny.html, map.html, the street route and the map library; resolves { server, origin }.
export async function servePages() {
  const files = {
    "/tiny.html": join(here, "pages/tiny.html"),
    "/map.html": join(here, "pages/map.html"),
  };
  const library = join(root, "interface/node_modules/maplibre-gl/dist");
  const types = { ".html": "text/html", ".mjs": "text/javascript", ".js": "text/javascript", ".css": "text/css" };
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    if (path === "/route.json") {
      response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(STREET_PLAN));
      return;
    }
    const file = files[path] ?? (path.startsWith("/maplibre/") ? join(library, normalize(path.slice(10))) : null);
    if (!file || !file.startsWith(library) && !Object.values(files).includes(file)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      response.writeHead(200, { "content-type": types[file.slice(file.lastIndexOf("."))] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// The bare map page at the application's map size on the stub tiles; with `countSeconds`, it
// counts its animation frames for that long once the map is up and reports them in its title; with
// `street`, it draws STREET_PLAN and moves its marker along it.
export const mapPageUrl = (origin, { width, height }, countSeconds = 0, { street = false } = {}) =>
  `${origin}/map.html?width=${width}&height=${height}&tiles=http://127.0.0.1:${STUB_PORTS.tiles}&count=${countSeconds}` +
  (street ? "&route=street" : "");
