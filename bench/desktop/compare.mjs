#!/usr/bin/env node
// The application window against a bare WebKitGTK window (GTK 3 and one WebKitWebView, nothing of
// the application), started the same way in one run, alternating, so that the ratios hold on a
// busy machine. Prints each figure per round and the median ratios:
//
//   start -> first contentful paint     the application's page / the bare window on a tiny page
//   start -> first pixels on screen     the same, when the display first shows the window's content
//   start -> device status shown        the application; compared with the bare window's paint
//   idle PSS of the whole process tree  10 s after start
//   PSS after 60 s on the Map page      the application running a micro route / the bare window
//                                       showing the same map library at the same size, stub tiles
//   web process RSS after 20,000 calls  the application, against its RSS after the first 1,000
//
// Run through bench/desktop/compare (builds, starts the stubs, the display and the session bus).
// Environment: QUORVANE_E2E_SHELL_APP, QUORVANE_E2E_SIMULATOR (the application and the simulated
// worker built with the stub origins), QUORVANE_BARE_WINDOW, QUORVANE_COMPARE_ROUNDS (default 2),
// QUORVANE_COMPARE_CALLS (default 20,000; 0 leaves the calls out), QUORVANE_COMPARE_START_ONLY=1
// (only the two start figures, so that many rounds fit in a few minutes).
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { privateDirs } from "../../e2e/lib/app.mjs";
import { commandName, pssKiB, processTree, rssKiB, webProcesses } from "../../e2e/lib/memory.mjs";
import { START_REQUEST, launchShell, makeWorld, sleep } from "../../e2e/lib/shell-app.mjs";
import { STUB_PORTS, startStubs } from "../../e2e/lib/stubs.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const bareWindow = process.env.QUORVANE_BARE_WINDOW || join(root, "build/default/bench/desktop/quorvane_bare_window");
const firstPixels = join(dirname(bareWindow), "quorvane_first_pixels");
const rounds = Number(process.env.QUORVANE_COMPARE_ROUNDS || 2);
const IDLE_MS = 10_000;
const MAP_MS = 60_000;
const CALLS = Number(process.env.QUORVANE_COMPARE_CALLS ?? 20_000);
const START_ONLY = process.env.QUORVANE_COMPARE_START_ONLY === "1";
const MIB = 1024;

// PSS per process name (MiB), to show where a difference lies.
const breakdown = (pids) =>
  Object.fromEntries(pids.map((pid) => [`${commandName(pid)}:${pid}`, Math.round(pssKiB([pid]) / MIB)]));

// The bare window's pages and the map library, over HTTP on loopback (a module worker needs an origin).
async function servePages() {
  const files = {
    "/tiny.html": join(here, "pages/tiny.html"),
    "/map.html": join(here, "pages/map.html"),
  };
  const library = join(root, "interface/node_modules/maplibre-gl/dist");
  const types = { ".html": "text/html", ".mjs": "text/javascript", ".js": "text/javascript", ".css": "text/css" };
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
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

// Watches the display for the next window's first content; resolves once it watches, with a promise
// of the time (ms since the epoch, null if none came).
async function watchFirstPixels() {
  const child = spawn(firstPixels, ["--timeout-ms=60000"], { stdio: ["ignore", "pipe", "inherit"] });
  let output = "";
  const ready = new Promise((done, fail) => {
    child.stdout.on("data", (chunk) => {
      output += chunk;
      if (output.includes("ready\n")) done();
    });
    child.once("exit", () => fail(new Error(`${firstPixels} ended before watching`)));
  });
  const time = new Promise((done) =>
    child.once("exit", () => {
      const found = /first-pixels=(\d+)/.exec(output);
      done(found ? Number(found[1]) : null);
    }),
  );
  await ready;
  return { time, stop: () => child.kill() };
}

// Starts the bare window on `url`; resolves its process and a function that waits for a title.
function startBare(url, width, height) {
  const dirs = privateDirs();
  const started = Date.now();
  const child = spawn(bareWindow, [`--width=${width}`, `--height=${height}`, url], {
    env: dirs.env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  const titles = [];
  const waiters = [];
  let buffer = "";
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf("\n"); end >= 0; end = buffer.indexOf("\n")) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (line.startsWith("title=")) titles.push(line.slice(6));
      for (const waiter of [...waiters]) waiter();
    }
  });
  const title = (test, timeoutMs = 60_000) =>
    new Promise((done, fail) => {
      const check = () => {
        const found = titles.find(test);
        if (found === undefined) return false;
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        done(found);
        return true;
      };
      const timer = setTimeout(() => fail(new Error(`the bare window showed no matching title (${titles})`)), timeoutMs);
      waiters.push(check);
      check();
    });
  const stop = async () => {
    child.kill("SIGTERM");
    await new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
    // The web view's helper processes may still be writing their caches for a moment.
    await sleep(500);
  };
  return { child, started, title, stop, dirs };
}

async function measureBare(origin, mapSize) {
  const figures = {};
  const pixels = await watchFirstPixels();
  let bare = startBare(`${origin}/tiny.html`, 1440, 900);
  try {
    const fcp = Number((await bare.title((t) => t.startsWith("fcp="))).slice(4));
    figures.fcpMs = fcp - bare.started;
    figures.firstPixelsMs = (await pixels.time) - bare.started;
    if (START_ONLY) return figures;
    await sleep(IDLE_MS);
    figures.idlePssKiB = pssKiB(processTree(bare.child.pid));
    figures.idleByProcess = breakdown(processTree(bare.child.pid));
  } finally {
    pixels.stop();
    await bare.stop();
  }
  bare = startBare(
    `${origin}/map.html?width=${mapSize.width}&height=${mapSize.height}&tiles=http://127.0.0.1:${STUB_PORTS.tiles}`,
    1440,
    900,
  );
  try {
    await bare.title((t) => t === "map-ready");
    await sleep(MAP_MS);
    figures.mapPssKiB = pssKiB(processTree(bare.child.pid));
    figures.mapByProcess = breakdown(processTree(bare.child.pid));
  } finally {
    await bare.stop();
  }
  return figures;
}

// Calls from the page, each awaited, as the interface makes them.
const TRAFFIC = `
  const [count, done] = [arguments[0], arguments[1]];
  (async () => {
    const shell = window.__QUORVANE_SHELL__;
    for (let i = 0; i < count; i += 1) await shell.invoke("configure_timeouts", { profile: "standard" });
  })().then(() => done("done"), (error) => done(String(error)));`;

async function measureApplication(figures) {
  const world = makeWorld();
  // The launcher notes the time it starts the application.
  const startFile = join(world.dirs.base, "started");
  writeFileSync(
    world.launcher,
    readFileSync(world.launcher, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\ndate +%s%3N > "${startFile}"\n`),
  );
  const pixels = await watchFirstPixels();
  const run = await launchShell(world);
  try {
    const { session } = run;
    const started = Number(readFileSync(startFile, "utf8"));
    // The top bar reads "No iPhone connected" until the first device check answers; the status is
    // shown once it names the phone. The page stamps the frame that draws it; a status already
    // shown at the first look is counted from that look (an upper bound).
    const look = () =>
      session.call(
        "POST",
        "/execute/sync",
        {
          script: `const paint = performance.getEntriesByName("first-contentful-paint")[0];
            const now = () => performance.timeOrigin + performance.now();
            const shown = () => {
              const text = document.querySelector(".topbar-device")?.innerText ?? "";
              return text !== "" && !text.includes("No iPhone connected");
            };
            let stamp = window.__benchDeviceStatus;
            if (!stamp) {
              stamp = window.__benchDeviceStatus = { at: shown() ? now() : null, drawn: null };
              if (stamp.at === null) {
                const observer = new MutationObserver(() => {
                  if (!shown()) return;
                  observer.disconnect();
                  stamp.at = now();
                  requestAnimationFrame(() => { stamp.drawn = now(); });
                });
                observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
              } else {
                stamp.drawn = stamp.at;
              }
            }
            return { now: now(), fcp: paint ? performance.timeOrigin + paint.startTime : null, drawn: stamp.drawn };`,
          args: [],
        },
        10_000,
      );
    let seen = await look();
    figures.firstLookMs = seen.now - started;
    while (seen.drawn === null || seen.fcp === null) {
      if (Date.now() - started > 120_000) throw new Error("the device status never showed");
      await sleep(25);
      seen = await look();
    }
    figures.fcpMs = seen.fcp - started;
    figures.statusMs = seen.drawn - started;
    figures.firstPixelsMs = (await pixels.time) - started;
    if (START_ONLY) return;

    await sleep(IDLE_MS);
    figures.idlePssKiB = pssKiB(processTree(run.pid));
    figures.idleByProcess = breakdown(processTree(run.pid));

    // The Map page with a micro route running, as a user leaves it.
    try {
      await session.click('button[aria-label="Close connection guide"]');
    } catch {
      // no guide on this start
    }
    const simulation = await run.invoke("start_simulation", {
      request: { ...START_REQUEST, config: { ...START_REQUEST.config, mode: "microRoute", radiusMeters: 5 } },
    });
    if (!simulation.ok) throw new Error(`start_simulation: ${simulation.reason}`);
    figures.mapSize = await session.eval(
      `const box = document.querySelector(".map-canvas").getBoundingClientRect();
       return { width: Math.round(box.width), height: Math.round(box.height) };`,
    );
    await sleep(MAP_MS);
    figures.mapPssKiB = pssKiB(processTree(run.pid));
    figures.mapByProcess = breakdown(processTree(run.pid));
    await run.invoke("stop_simulation", {});

    const [web] = webProcesses(run.pid);
    await session.setScriptTimeout(900_000);
    const traffic = async (count) => {
      // In runs of at most 1,000 calls, so that each WebDriver request ends well within its limits.
      for (let left = count; left > 0; left -= 1_000) {
        let done;
        try {
          done = await session.call("POST", "/execute/async", { script: TRAFFIC, args: [Math.min(left, 1_000)] }, 280_000);
        } catch (error) {
          const alive = processTree(run.pid).includes(web);
          throw new Error(`${error.message} (web process ${alive ? "alive" : "gone"})\n${world.appLog().slice(-2000)}`);
        }
        if (done !== "done") throw new Error(`calls from the page failed: ${done}`);
      }
      await sleep(3_000);
      return rssKiB(web);
    };
    if (CALLS > 0) {
      figures.webRss1kKiB = await traffic(1_000);
      figures.webRss20kKiB = await traffic(CALLS - 1_000);
    }
  } finally {
    pixels.stop();
    await run.close();
    await world.remove();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function main() {
  const stubs = await startStubs();
  const pages = await servePages();
  const ours = [];
  const bare = [];
  try {
    // The first window started in a new session pays what a desktop has paid long before (the
    // accessibility bus is started, the libraries are read from disk): a bare window takes it.
    const warmUp = startBare(`${pages.origin}/tiny.html`, 1440, 900);
    try {
      await warmUp.title((t) => t.startsWith("fcp="));
    } finally {
      await warmUp.stop();
    }
    for (let round = 1; round <= rounds; round += 1) {
      const app = {};
      try {
        await measureApplication(app);
      } catch (error) {
        // What was measured before the failure is still worth seeing.
        console.log(`round ${round} application, measured before the failure: ${JSON.stringify(app)}`);
        throw error;
      }
      ours.push(app);
      console.log(`round ${round} application: ${JSON.stringify(app)}`);
      const base = await measureBare(pages.origin, app.mapSize);
      bare.push(base);
      console.log(`round ${round} bare window: ${JSON.stringify(base)}`);
    }
  } finally {
    pages.server.close();
    await stubs.close();
  }
  const row = (what, app, base, unit, scale = 1) => {
    const a = median(ours.map(app)) / scale;
    const b = base ? median(bare.map(base)) / scale : null;
    const baseText = b === null ? "".padStart(14) : `${b.toFixed(1).padStart(9)} ${unit.padEnd(4)}`;
    console.log(`${what.padEnd(44)} ${a.toFixed(1).padStart(9)} ${unit.padEnd(4)} ${baseText} ${b ? (a / b).toFixed(2) : ""}`);
  };
  console.log(`\nmedian of ${rounds} rounds`.padEnd(45) + `${"application".padStart(14)} ${"bare window".padStart(14)} ratio`);
  row("start -> first contentful paint", (f) => f.fcpMs, (f) => f.fcpMs, "ms");
  row("start -> device status (vs bare paint)", (f) => f.statusMs, (f) => f.fcpMs, "ms");
  row("start -> first pixels on screen", (f) => f.firstPixelsMs, (f) => f.firstPixelsMs, "ms");
  if (START_ONLY) {
    console.log(`start -> first contentful paint, ratio per round: ${ours.map((f, i) => (f.fcpMs / bare[i].fcpMs).toFixed(2)).join(" ")}`);
    console.log(`device status shown - bare window paint: ${(median(ours.map((f) => f.statusMs)) - median(bare.map((f) => f.fcpMs))).toFixed(0)} ms`);
    return;
  }
  row("idle PSS, whole process tree", (f) => f.idlePssKiB, (f) => f.idlePssKiB, "MiB", MIB);
  row("PSS after 60 s micro route / same map", (f) => f.mapPssKiB, (f) => f.mapPssKiB, "MiB", MIB);
  if (CALLS > 0) {
    row("web process RSS after 1,000 calls", (f) => f.webRss1kKiB, null, "MiB", MIB);
    row(`web process RSS after ${CALLS.toLocaleString("en-US")} calls`, (f) => f.webRss20kKiB, null, "MiB", MIB);
    console.log(
      `web process RSS, ${CALLS.toLocaleString("en-US")} calls / 1,000 calls: ${median(ours.map((f) => f.webRss20kKiB / f.webRss1kKiB)).toFixed(3)}`,
    );
  }
  console.log(`device status shown - bare window paint: ${(median(ours.map((f) => f.statusMs)) - median(bare.map((f) => f.fcpMs))).toFixed(0)} ms`);
}

await main();
