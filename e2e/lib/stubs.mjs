// Stand-ins on 127.0.0.1 for the public geocoding, routing, map style and tile services. A test
// build of the application takes its service origins from the environment: STUB_ORIGIN_ENV points
// them here.
import { createServer } from "node:http";

// QUORVANE_E2E_PORT_BASE moves all four, so that two runs on one machine keep apart.
const base = Number(process.env.QUORVANE_E2E_PORT_BASE || 47811);
export const STUB_PORTS = { geocoding: base, routing: base + 1, style: base + 2, tiles: base + 3 };
export const STUB_ORIGIN_ENV = {
  QUORVANE_GEOCODING_ORIGIN: `http://127.0.0.1:${STUB_PORTS.geocoding}`,
  QUORVANE_ROUTING_ORIGIN: `http://127.0.0.1:${STUB_PORTS.routing}`,
  QUORVANE_STYLE_ORIGIN: `http://127.0.0.1:${STUB_PORTS.style}`,
  QUORVANE_TILE_ORIGIN: `http://127.0.0.1:${STUB_PORTS.tiles}`,
};
// The update feed, which the update test serves itself (see update-feed.mjs and e2e/run).
export const UPDATE_PORT = base + 6;
// Everything a test build reads from its environment here: the stubs' origins and the update
// feed's address. e2e/run adds the key the feed is signed with (QUORVANE_UPDATE_PUBKEY).
export const TEST_BUILD_ENV = {
  ...STUB_ORIGIN_ENV,
  QUORVANE_UPDATE_ENDPOINT: `http://127.0.0.1:${UPDATE_PORT}/releases/updater/v2/latest.json`,
};

// A 1x1 transparent PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);

function answer(request, response) {
  const url = new URL(request.url, "http://127.0.0.1");
  const headers = { "access-control-allow-origin": "*" };
  if (url.pathname.endsWith(".png")) {
    response.writeHead(200, { ...headers, "content-type": "image/png" });
    response.end(PNG);
  } else if (url.pathname.includes("/styles/") || url.pathname.endsWith(".json")) {
    response.writeHead(200, { ...headers, "content-type": "application/json" });
    response.end(JSON.stringify({ version: 8, name: "stub", sources: {}, layers: [] }));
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
