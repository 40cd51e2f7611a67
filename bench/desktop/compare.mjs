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
// and, on the Map page (the rows of the Map page's responsiveness):
//
//   time between typed keys reaching the page, Map page with a micro route / the Favorites page:
//       at once after the Map page shows (its map still loading), and again once the map has loaded
//   frames a second, a fixed location and a micro route active / the bare window showing the same
//       map library at the same size on the stub tiles
//   frames a second with the restore dialog open over a micro route / the same bare map
//   frames a second and the web process's CPU (% of a core), a street route running / the bare
//       window showing the same map with the same route line and a marker moving along it
//   typing "41.3874, 2.1686" then a click, to the page having both, Map with a micro route /
//       Favorites
//
// The bare window is started as the application is: by WebKitWebDriver, through the same launcher
// in a world of its own (private directories, the same environment), with the automation switch.
// It runs under both of WebKit's hardware-acceleration policies (its default, and never, which the
// application takes on a display without a GPU); each of its figures is the better of the two, so
// that no ratio gains from a slow baseline.
//
// Run through bench/desktop/compare (builds, starts the stubs, the display and the session bus).
// Environment: QUORVANE_E2E_SHELL_APP, QUORVANE_E2E_SIMULATOR (the application and the simulated
// worker built with the stub origins), QUORVANE_BARE_WINDOW, QUORVANE_COMPARE_ROUNDS (default 2),
// QUORVANE_COMPARE_CALLS (default 20,000; 0 leaves the calls out), QUORVANE_COMPARE_START_ONLY=1
// (only the two start figures, so that many rounds fit in a few minutes), QUORVANE_COMPARE_MAP_ONLY=1
// (the start figures and the Map page's rows, no memory figures).
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { privateDirs, waitFor } from "../../e2e/lib/app.mjs";
import { commandName, pssKiB, processTree, rssKiB, webProcesses } from "../../e2e/lib/memory.mjs";
import { COUNT_FRAMES, pressKey } from "../../e2e/lib/screen.mjs";
import { START_REQUEST, alive, launchShell, makeWorld, sleep } from "../../e2e/lib/shell-app.mjs";
import { startStubs } from "../../e2e/lib/stubs.mjs";
import { keyInterval, showPage, typeThenClick } from "../../e2e/lib/typing.mjs";
import { Session, startDriver } from "../../e2e/lib/webdriver.mjs";
import { STREET_PLAN, mapPageUrl, servePages } from "./bare-pages.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const bareWindow = process.env.QUORVANE_BARE_WINDOW || join(root, "build/default/bench/desktop/quorvane_bare_window");
const firstPixels = join(dirname(bareWindow), "quorvane_first_pixels");
const rounds = Number(process.env.QUORVANE_COMPARE_ROUNDS || 2);
const IDLE_MS = 10_000;
const MAP_MS = 60_000;
const CALLS = Number(process.env.QUORVANE_COMPARE_CALLS ?? 20_000);
const START_ONLY = process.env.QUORVANE_COMPARE_START_ONLY === "1";
const MAP_ONLY = process.env.QUORVANE_COMPARE_MAP_ONLY === "1";
// The bare window's hardware-acceleration policies: WebKit's default, and the application's
// choice on a display without a GPU.
const POLICIES = ["default", "never"];
const FPS_SECONDS = 3;
// Long enough for the CPU time of a process to say something (the kernel counts it in 10 ms ticks).
const STREET_SECONDS = 10;
const CLOCK_TICKS = 100;
const COORDINATES = "41.3874, 2.1686";
const SENTENCE = "typing into the search field";
const MAP_SETTLE_MS = 4_000;
const MIB = 1024;

// PSS per process name (MiB), to show where a difference lies.
const breakdown = (pids) =>
  Object.fromEntries(pids.map((pid) => [`${commandName(pid)}:${pid}`, Math.round(pssKiB([pid]) / MIB)]));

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

// The launcher of `world` notes the time it starts the program; returns the file it notes it in.
function stampLauncher(world) {
  const startFile = join(world.dirs.base, "started");
  writeFileSync(
    world.launcher,
    readFileSync(world.launcher, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\ndate +%s%3N > "${startFile}"\n`),
  );
  return startFile;
}

// The CPU time a process spends from now on: a function that answers it as % of one core.
function cpuMeter(pid) {
  const ticks = () => {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(fields[11]) + Number(fields[12]); // utime and stime
  };
  const [began, at] = [ticks(), Date.now()];
  return () => ((ticks() - began) / CLOCK_TICKS / ((Date.now() - at) / 1000)) * 100;
}

// Starts the bare window on `url` under a hardware-acceleration policy, as the application is
// started; resolves its process, the time its launcher started it, a function that waits for a
// title (the window prints each title, see bare_window.cpp) and one that ends it.
async function startBare(url, width, height, policy = "default") {
  const world = makeWorld();
  world.env.QUORVANE_E2E_REAL_APP = bareWindow;
  const startFile = stampLauncher(world);
  const driver = await startDriver({ env: world.env });
  let session;
  try {
    const args = ["--automation", `--width=${width}`, `--height=${height}`];
    if (policy !== "default") args.push(`--policy=${policy}`);
    session = await Session.create(driver, {
      pageLoadStrategy: "none",
      "webkitgtk:browserOptions": { binary: world.launcher, args: [...args, url] },
    });
  } catch (error) {
    await driver.stop();
    await world.remove();
    throw new Error(`${error.message}\n--- driver and bare window output ---\n${driver.output}`);
  }
  const pid = Number(readFileSync(world.pidFile, "utf8"));
  const started = Number(readFileSync(startFile, "utf8"));
  const titles = () =>
    world
      .appLog()
      .split("\n")
      .filter((line) => line.startsWith("title="))
      .map((line) => line.slice(6));
  const title = async (test, timeoutMs = 60_000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = titles().find(test);
      if (found !== undefined) return found;
      if (Date.now() > deadline) throw new Error(`the bare window showed no matching title (${titles()})`);
      await sleep(25);
    }
  };
  const stop = async () => {
    try {
      await session.delete();
    } catch {
      // the window may be gone already
    }
    await driver.stop();
    if (alive(pid)) process.kill(pid, "SIGTERM");
    for (let i = 0; i < 100 && alive(pid) && !existsSync(world.exitFile); i += 1) await sleep(50);
    // The web view's helper processes may still be writing their caches for a moment.
    await world.remove();
  };
  return { pid, started, title, stop };
}

// The bare window's figures under one policy.
async function measureBarePolicy(origin, mapSize, policy) {
  const figures = {};
  const pixels = await watchFirstPixels();
  let bare = await startBare(`${origin}/tiny.html`, 1440, 900, policy);
  try {
    const fcp = Number((await bare.title((t) => t.startsWith("fcp="))).slice(4));
    figures.fcpMs = fcp - bare.started;
    figures.firstPixelsMs = (await pixels.time) - bare.started;
    if (START_ONLY) return figures;
    if (!MAP_ONLY) {
      await sleep(IDLE_MS);
      figures.idlePssKiB = pssKiB(processTree(bare.pid));
      figures.idleByProcess = breakdown(processTree(bare.pid));
    }
  } finally {
    pixels.stop();
    await bare.stop();
  }
  bare = await startBare(mapPageUrl(origin, mapSize, STREET_SECONDS, { street: true }), 1440, 900, policy);
  try {
    await bare.title((t) => t === "counting");
    const cpu = cpuMeter(webProcesses(bare.pid)[0]);
    figures.streetFps = Number(/fps=([\d.]+)/.exec(await bare.title((t) => t.startsWith("frames=")))[1]);
    figures.streetCpu = cpu();
  } finally {
    await bare.stop();
  }
  bare = await startBare(
    mapPageUrl(origin, mapSize, FPS_SECONDS),
    1440,
    900,
    policy,
  );
  try {
    await bare.title((t) => t === "map-ready");
    figures.mapFps = Number(/fps=([\d.]+)/.exec(await bare.title((t) => t.startsWith("frames=")))[1]);
    if (MAP_ONLY) return figures;
    await sleep(MAP_MS);
    figures.mapPssKiB = pssKiB(processTree(bare.pid));
    figures.mapByProcess = breakdown(processTree(bare.pid));
  } finally {
    await bare.stop();
  }
  return figures;
}

// The bare window under each policy; its figure for each measure is the better of the two.
async function measureBare(origin, mapSize) {
  const byPolicy = {};
  for (const policy of POLICIES) byPolicy[policy] = await measureBarePolicy(origin, mapSize, policy);
  const best = (key, better) => {
    const values = POLICIES.map((policy) => byPolicy[policy][key]).filter((value) => value !== undefined);
    return values.length ? better(...values) : undefined;
  };
  const figures = { byPolicy };
  for (const key of ["fcpMs", "firstPixelsMs", "idlePssKiB", "mapPssKiB", "streetCpu"]) figures[key] = best(key, Math.min);
  for (const key of ["mapFps", "streetFps"]) figures[key] = best(key, Math.max);
  return figures;
}

// Calls from the page, each awaited, as the interface makes them.
const TRAFFIC = `
  const [count, done] = [arguments[0], arguments[1]];
  (async () => {
    const shell = window.__QUORVANE_SHELL__;
    for (let i = 0; i < count; i += 1) await shell.invoke("configure_timeouts", { profile: "standard" });
  })().then(() => done("done"), (error) => done(String(error)));`;

// The Map page's rows: typing (against the Favorites page), frames a second with a location
// active and with the restore dialog over it. Leaves the Map page with a micro route running.
async function measureMapPage(run, figures) {
  const { session } = run;
  const favoritesField = 'input[placeholder="Search favorites or coordinates"]';
  const start = async (mode) => {
    await run.invoke("stop_simulation", {});
    const config =
      mode === "microRoute"
        ? { mode, radiusMeters: 5 }
        : mode === "kovRoute"
          ? { mode, intervalSeconds: 1, speedMetersPerSecond: 13.9, kovRoute: STREET_PLAN }
          : { mode };
    const simulation = await run.invoke("start_simulation", {
      request: { ...START_REQUEST, config: { ...START_REQUEST.config, ...config } },
    });
    if (!simulation.ok) throw new Error(`start_simulation ${mode}: ${simulation.reason}`);
    await sleep(1_000);
  };
  const typing = async (field, click) => {
    const keys = await typeThenClick(run, field, SENTENCE);
    const both = await typeThenClick(run, field, COORDINATES, { clickCss: click });
    if (both.value !== COORDINATES) throw new Error(`the field held "${both.value}" after typing "${COORDINATES}" and a click`);
    return { interval: keyInterval(keys), latency: Math.max(both.keys.at(-1), both.press) - both.started };
  };

  // The Favorites page, with a micro route running as on the Map page after it.
  await start("microRoute");
  await showPage(run, "Favorites", "Favorites");
  const favorites = await typing(favoritesField, "main h1");
  figures.favoritesKeyMs = favorites.interval;
  figures.favoritesTypeClickMs = favorites.latency;

  await showPage(run, "Map", "Choose location");
  figures.mapSize = await session.eval(
    `const box = document.querySelector(".map-canvas").getBoundingClientRect();
     return { width: Math.round(box.width), height: Math.round(box.height) };`,
  );
  const map = await typing("#location-search", "main h1");
  figures.mapKeyMs = map.interval;
  figures.mapTypeClickMs = map.latency;
  // The same page a few seconds on: the map has drawn its tiles and does nothing more.
  await sleep(MAP_SETTLE_MS);
  figures.mapSettledKeyMs = keyInterval(await typeThenClick(run, "#location-search", SENTENCE));
  figures.microFps = await session.eval(COUNT_FRAMES, FPS_SECONDS);

  // The restore dialog over the running micro route, as a close request raises it.
  await session.eval(`setTimeout(() => window.close(), 0);`);
  await waitFor(() => session.eval(`return Boolean(document.querySelector(".restore-dialog"));`), {
    timeoutMs: 10_000,
    what: "the restore dialog",
  });
  await sleep(1_000);
  figures.dialogFps = await session.eval(COUNT_FRAMES, FPS_SECONDS);
  pressKey("Escape");
  await waitFor(() => session.eval(`return !document.querySelector(".restore-dialog");`), {
    timeoutMs: 10_000,
    what: "the restore dialog to close",
  });

  await start("fixed");
  figures.fixedFps = await session.eval(COUNT_FRAMES, FPS_SECONDS);

  // A street route running: a status every second.
  await start("kovRoute");
  const cpu = cpuMeter(webProcesses(run.pid)[0]);
  figures.streetFps = await session.eval(COUNT_FRAMES, STREET_SECONDS);
  figures.streetCpu = cpu();
  await start("microRoute");
}

async function measureApplication(figures) {
  const world = makeWorld();
  const startFile = stampLauncher(world);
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

    if (!MAP_ONLY) {
      await sleep(IDLE_MS);
      figures.idlePssKiB = pssKiB(processTree(run.pid));
      figures.idleByProcess = breakdown(processTree(run.pid));
    }

    try {
      await session.click('button[aria-label="Close connection guide"]');
    } catch {
      // no guide on this start
    }
    await measureMapPage(run, figures);
    if (MAP_ONLY) return;

    // The Map page with a micro route running (measureMapPage leaves it so), as a user leaves it.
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
    const warmUp = await startBare(`${pages.origin}/tiny.html`, 1440, 900);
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
  // A figure of the application against its baseline: the bare window's (the better of its two
  // policies) or, for typing, the application's own Favorites page.
  const row = (what, app, base, unit, { scale = 1, against = bare } = {}) => {
    const a = median(ours.map(app)) / scale;
    const b = base ? median(against.map(base)) / scale : null;
    const baseText = b === null ? "".padStart(14) : `${b.toFixed(1).padStart(9)} ${unit.padEnd(4)}`;
    console.log(`${what.padEnd(50)} ${a.toFixed(1).padStart(9)} ${unit.padEnd(4)} ${baseText} ${b ? (a / b).toFixed(2) : ""}`);
  };
  const byPolicy = (key) =>
    POLICIES.map((policy) => `${policy} ${median(bare.map((f) => f.byPolicy[policy][key])).toFixed(1)}`).join(", ");
  console.log(`\nmedian of ${rounds} rounds`.padEnd(51) + `${"application".padStart(14)} ${"baseline".padStart(14)} ratio`);
  row("start -> first contentful paint", (f) => f.fcpMs, (f) => f.fcpMs, "ms");
  row("start -> device status (vs bare paint)", (f) => f.statusMs, (f) => f.fcpMs, "ms");
  row("start -> first pixels on screen", (f) => f.firstPixelsMs, (f) => f.firstPixelsMs, "ms");
  if (START_ONLY) {
    console.log(`start -> first contentful paint, ratio per round: ${ours.map((f, i) => (f.fcpMs / bare[i].fcpMs).toFixed(2)).join(" ")}`);
    console.log(`device status shown - bare window paint: ${(median(ours.map((f) => f.statusMs)) - median(bare.map((f) => f.fcpMs))).toFixed(0)} ms`);
    console.log(`bare window first contentful paint by policy (ms): ${byPolicy("fcpMs")}`);
    return;
  }
  const own = { against: ours };
  row("key interval, Map (micro route) / Favorites", (f) => f.mapKeyMs, (f) => f.favoritesKeyMs, "ms", own);
  row("key interval, Map with its map loaded / Favorites", (f) => f.mapSettledKeyMs, (f) => f.favoritesKeyMs, "ms", own);
  row("typing + click, Map (micro route) / Favorites", (f) => f.mapTypeClickMs, (f) => f.favoritesTypeClickMs, "ms", own);
  row("frames/s, fixed location / bare same map", (f) => f.fixedFps, (f) => f.mapFps, "fps");
  row("frames/s, micro route / bare same map", (f) => f.microFps, (f) => f.mapFps, "fps");
  row("frames/s, restore dialog over micro route / bare", (f) => f.dialogFps, (f) => f.mapFps, "fps");
  row("frames/s, street route / bare same map and route", (f) => f.streetFps, (f) => f.streetFps, "fps");
  row("web process CPU, street route / bare same", (f) => f.streetCpu, (f) => f.streetCpu, "%");
  if (!MAP_ONLY) {
    row("idle PSS, whole process tree", (f) => f.idlePssKiB, (f) => f.idlePssKiB, "MiB", { scale: MIB });
    row("PSS after 60 s micro route / same map", (f) => f.mapPssKiB, (f) => f.mapPssKiB, "MiB", { scale: MIB });
  }
  if (CALLS > 0 && !MAP_ONLY) {
    row("web process RSS after 1,000 calls", (f) => f.webRss1kKiB, null, "MiB", { scale: MIB });
    row(`web process RSS after ${CALLS.toLocaleString("en-US")} calls`, (f) => f.webRss20kKiB, null, "MiB", { scale: MIB });
    console.log(
      `web process RSS, ${CALLS.toLocaleString("en-US")} calls / 1,000 calls: ${median(ours.map((f) => f.webRss20kKiB / f.webRss1kKiB)).toFixed(3)}`,
    );
  }
  console.log(`device status shown - bare window paint: ${(median(ours.map((f) => f.statusMs)) - median(bare.map((f) => f.fcpMs))).toFixed(0)} ms`);
  console.log(
    `bare window by policy: first contentful paint (ms) ${byPolicy("fcpMs")}; same map (fps) ${byPolicy("mapFps")}; ` +
      `street route (fps) ${byPolicy("streetFps")}, (% CPU) ${byPolicy("streetCpu")}`,
  );
}

await main();
