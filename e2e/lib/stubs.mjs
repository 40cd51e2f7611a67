// Stand-ins on 127.0.0.1 for the public geocoding, routing, map style and tile services. A test
// build of the application takes its service origins from the environment: STUB_ORIGIN_ENV points
// them here.
import { createServer } from "node:http";

// QUORVANE_E2E_PORT_BASE moves all four, so that two runs on one machine keep apart. The default
// lies below Linux's ephemeral range (32768–60999), from which outgoing connections take their
// local ports: a port there can be taken for a moment by any connection on the machine.
export const PORT_BASE = Number(process.env.QUORVANE_E2E_PORT_BASE || 27811);
const base = PORT_BASE;
export const STUB_PORTS = { geocoding: base, routing: base + 1, style: base + 2, tiles: base + 3 };
export const STUB_ORIGIN_ENV = {
  QUORVANE_GEOCODING_ORIGIN: `http://127.0.0.1:${STUB_PORTS.geocoding}`,
  QUORVANE_ROUTING_ORIGIN: `http://127.0.0.1:${STUB_PORTS.routing}`,
  QUORVANE_STYLE_ORIGIN: `http://127.0.0.1:${STUB_PORTS.style}`,
  QUORVANE_TILE_ORIGIN: `http://127.0.0.1:${STUB_PORTS.tiles}`,
};
// The update feed, which the update test serves itself (see update-feed.mjs and e2e/run).
export const UPDATE_PORT = base + 6;
// Everything a test build reads from its environment here: the stubs' origins, the update feed's
// address, and how the window renders. e2e/run adds the key the feed is signed with
// (QUORVANE_UPDATE_PUBKEY). The window renders in software whatever this machine has, so that the
// frame and typing checks measure the look of a machine without a GPU, against a bare window that
// paints without one too; a test of the accelerated look asks for it (makeWorld's `rendering`).
export const TEST_BUILD_ENV = {
  ...STUB_ORIGIN_ENV,
  QUORVANE_UPDATE_ENDPOINT: `http://127.0.0.1:${UPDATE_PORT}/releases/updater/v2/latest.json`,
  QUORVANE_RENDERING: "software",
};

// A 1x1 transparent PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);

// Style requests held unanswered while a test asks for a style service that never answers
// (GET /__stub/styles/hold on any stub port; /__stub/styles/release ends them and answers again).
let holdStyles = false;
const heldStyles = new Set();

// Searches with answers of their own; every other search finds nothing.
export const STUB_SEARCHES = {
  "stub places": {
    status: 200,
    body: [1, 2, 3, 4, 5].map((n) => ({
      place_id: n,
      display_name: `Stub place ${n}, a long street name, a district, a city, a region, a country`,
      lat: String(42.39 + n / 100),
      lon: String(1.81 + n / 100),
    })),
  },
  "stub failure": { status: 503, body: { error: "stub" } },
};

export const STUB_CONTROL = { holdStyles: "/__stub/styles/hold", releaseStyles: "/__stub/styles/release" };

// Google's polyline format with six decimals, as the routing service encodes its shapes.
function encodePolyline6(points) {
  let text = "";
  let previous = [0, 0];
  for (const point of points) {
    const scaled = [Math.round(point[0] * 1e6), Math.round(point[1] * 1e6)];
    for (const delta of [scaled[0] - previous[0], scaled[1] - previous[1]]) {
      let value = delta < 0 ? ~(delta << 1) : delta << 1;
      while (value >= 0x20) {
        text += String.fromCharCode((0x20 | (value & 0x1f)) + 63);
        value >>= 5;
      }
      text += String.fromCharCode(value + 63);
    }
    previous = scaled;
  }
  return text;
}

function metres(a, b) {
  const rad = Math.PI / 180;
  const h =
    Math.sin(((b.lat - a.lat) * rad) / 2) ** 2 +
    Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(((b.lon - a.lon) * rad) / 2) ** 2;
  return 2 * 6371008.8 * Math.asin(Math.sqrt(h));
}

// A street route of straight legs through the requested locations, five points a leg.
function routeAnswer(body) {
  const { locations } = JSON.parse(body);
  const legs = [];
  for (let i = 0; i + 1 < locations.length; i += 1) {
    const [a, b] = [locations[i], locations[i + 1]];
    const points = [0, 0.25, 0.5, 0.75, 1].map((f) => [a.lat + (b.lat - a.lat) * f, a.lon + (b.lon - a.lon) * f]);
    legs.push({ summary: { length: Math.max(metres(a, b), 1) / 1000 }, shape: encodePolyline6(points) });
  }
  return { trip: { legs } };
}

function answer(request, response) {
  const url = new URL(request.url, "http://127.0.0.1");
  const headers = { "access-control-allow-origin": "*" };
  if (request.method === "OPTIONS") {
    response.writeHead(204, {
      ...headers,
      "access-control-allow-methods": "GET, POST",
      "access-control-allow-headers": request.headers["access-control-request-headers"] || "*",
    });
    response.end();
  } else if (url.pathname === STUB_CONTROL.holdStyles || url.pathname === STUB_CONTROL.releaseStyles) {
    holdStyles = url.pathname === STUB_CONTROL.holdStyles;
    if (!holdStyles) {
      for (const held of heldStyles) held.destroy();
      heldStyles.clear();
    }
    response.writeHead(200, { ...headers, "content-type": "application/json" });
    response.end(JSON.stringify({ holdStyles }));
  } else if (holdStyles && url.pathname.includes("/styles/")) {
    heldStyles.add(response);
    response.on("close", () => heldStyles.delete(response));
  } else if (request.method === "POST" && url.pathname === "/route") {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      try {
        const route = routeAnswer(body);
        response.writeHead(200, { ...headers, "content-type": "application/json" });
        response.end(JSON.stringify(route));
      } catch {
        response.writeHead(400, { ...headers, "content-type": "application/json" });
        response.end(JSON.stringify({ error: "stub: unreadable route request" }));
      }
    });
  } else if (url.pathname.endsWith(".png")) {
    response.writeHead(200, { ...headers, "content-type": "image/png" });
    response.end(PNG);
  } else if (url.pathname.includes("/styles/") || url.pathname.endsWith(".json")) {
    response.writeHead(200, { ...headers, "content-type": "application/json" });
    response.end(JSON.stringify({ version: 8, name: "stub", sources: {}, layers: [] }));
  } else if (url.pathname.startsWith("/search") && STUB_SEARCHES[url.searchParams.get("q")]) {
    const { status, body } = STUB_SEARCHES[url.searchParams.get("q")];
    response.writeHead(status, { ...headers, "content-type": "application/json" });
    response.end(JSON.stringify(body));
  } else if (url.pathname.startsWith("/search") || url.pathname.startsWith("/reverse")) {
    response.writeHead(200, { ...headers, "content-type": "application/json" });
    response.end("[]");
  } else {
    response.writeHead(404, { ...headers, "content-type": "application/json" });
    response.end(JSON.stringify({ error: "stub" }));
  }
}

// Starts the stubs, unless e2e/run serves them for the whole run (it sets QUORVANE_E2E_STUBS). A
// port already taken fails the start: whatever listens there is not these stubs.
export async function startStubs() {
  if (process.env.QUORVANE_E2E_STUBS === "running") return { close: async () => {} };
  const started = await Promise.allSettled(
    Object.values(STUB_PORTS).map(
      (port) =>
        new Promise((resolve, reject) => {
          const server = createServer(answer);
          server.on("error", (error) =>
            reject(
              error.code === "EADDRINUSE"
                ? new Error(`stub port ${port} is taken; choose a free range with QUORVANE_E2E_PORT_BASE`)
                : error,
            ),
          );
          server.listen(port, "127.0.0.1", () => resolve(server));
        }),
    ),
  );
  const own = started.filter((s) => s.status === "fulfilled").map((s) => s.value);
  const close = () => Promise.all(own.map((s) => new Promise((r) => s.close(r))));
  const failure = started.find((s) => s.status === "rejected");
  if (failure) {
    await close();
    throw failure.reason;
  }
  return { close };
}

// `node e2e/lib/stubs.mjs`: serve until killed.
if (import.meta.url === `file://${process.argv[1]}`) {
  await startStubs();
  console.log("stubs ready");
}
