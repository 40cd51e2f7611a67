// Stand-ins on 127.0.0.1 for the public geocoding, routing, map style and tile services, on the
// ports the end-to-end build points its service origins at (see e2e/run).
import { createServer } from "node:http";

// QUORVANE_E2E_PORT_BASE moves all four, so that two runs on one machine keep apart.
const base = Number(process.env.QUORVANE_E2E_PORT_BASE || 47811);
export const STUB_PORTS = { geocoding: base, routing: base + 1, style: base + 2, tiles: base + 3 };
// The update feed, which the update test serves itself (see update-feed.mjs and e2e/run).
export const UPDATE_PORT = base + 6;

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

// Starts the stubs; a port already taken is taken by stubs that e2e/run started for the whole run.
export async function startStubs() {
  const servers = await Promise.all(
    Object.values(STUB_PORTS).map(
      (port) =>
        new Promise((resolve, reject) => {
          const server = createServer(answer);
          server.on("error", (error) => (error.code === "EADDRINUSE" ? resolve(null) : reject(error)));
          server.listen(port, "127.0.0.1", () => resolve(server));
        }),
    ),
  );
  const own = servers.filter(Boolean);
  return { close: () => Promise.all(own.map((s) => new Promise((r) => s.close(r)))) };
}

// `node e2e/lib/stubs.mjs`: serve until killed.
if (import.meta.url === `file://${process.argv[1]}`) {
  await startStubs();
  console.log("stubs ready");
}
