// Starts the real application with the simulated iPhone as its device worker, in a private home,
// data and runtime directory with its own simulator state, and waits for its page.
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { privateDirs, waitFor } from "./app.mjs";
import { saveScreen } from "./screen.mjs";
import { Session, startDriver } from "./webdriver.mjs";

const root = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const shellAppBinary = process.env.QUORVANE_E2E_SHELL_APP || join(root, "build/e2e/src/quorvane");
export const simulator =
  process.env.QUORVANE_E2E_SIMULATOR ||
  join(root, "build/e2e/tools/device-simulator/quorvane-device-simulator");

export const MARKER = "location-restore-required.v1";
export const BUSY = "Another device operation is already running. Cancel it or wait for it to finish.";
export const START_REQUEST = {
  target: { latitude: 48.8584, longitude: 2.2945, label: "Champ de Mars" },
  config: { mode: "fixed", radiusMeters: 3, intervalSeconds: 10, speedMetersPerSecond: 0.1, seed: null, kovRoute: null },
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Without e2e/run's build, the application and the simulated worker come from the tree e2e/run
// builds (build/e2e, a test build, so that the stubs' origins apply).
export function buildShellApp() {
  if (process.env.QUORVANE_E2E_SHELL_APP) return;
  execFileSync("cmake", ["--preset", "e2e"], { cwd: root, stdio: "ignore" });
  execFileSync("cmake", ["--build", "--preset", "e2e", "--target", "quorvane", "quorvane-device-simulator"], {
    cwd: root,
    stdio: "ignore",
  });
}

// One user's machine: private home and data directories, the simulator's state directory, and a
// launcher that records the application's process id and exit status. `rendering` ("accelerated"
// or "software", the default) is how the window renders; with `reducedMotion` the user's desktop
// asks for reduced motion (GTK's animations off, which the web view reports to the page).
export function makeWorld({ scenario, rendering, reducedMotion = false } = {}) {
  const dirs = privateDirs();
  if (reducedMotion) {
    mkdirSync(join(dirs.home, ".config/gtk-3.0"), { recursive: true });
    writeFileSync(join(dirs.home, ".config/gtk-3.0/settings.ini"), "[Settings]\ngtk-enable-animations=0\n");
  }
  const world = {
    dirs,
    sim: join(dirs.base, "sim"),
    dataDir: join(dirs.data, "app.quorvane.desktop"),
    launcher: join(dirs.base, "launch-quorvane"),
    pidFile: join(dirs.base, "quorvane.pid"),
    exitFile: join(dirs.base, "quorvane.exit"),
    logFile: join(dirs.base, "quorvane.log"),
  };
  mkdirSync(world.sim, { mode: 0o700 });
  // The worker reads the scenario anew for every request.
  world.setScenario = (value) => writeFileSync(join(world.sim, "scenario.json"), JSON.stringify(value));
  if (scenario) world.setScenario(scenario);
  // WebKitWebDriver starts this script with the automation arguments; it passes them on.
  writeFileSync(
    world.launcher,
    `#!/bin/sh
"$QUORVANE_E2E_REAL_APP" "$@" >>"$QUORVANE_E2E_LOG" 2>&1 &
child=$!
echo "$child" > "$QUORVANE_E2E_PID_FILE"
wait "$child"
echo "$?" > "$QUORVANE_E2E_EXIT_FILE"
`,
  );
  chmodSync(world.launcher, 0o755);
  world.env = {
    ...dirs.env,
    QUORVANE_SIDECAR: simulator,
    QUORVANE_SIM_DIR: world.sim,
    QUORVANE_E2E_REAL_APP: shellAppBinary,
    QUORVANE_E2E_PID_FILE: world.pidFile,
    QUORVANE_E2E_EXIT_FILE: world.exitFile,
    QUORVANE_E2E_LOG: world.logFile,
    ...(rendering ? { QUORVANE_RENDERING: rendering } : {}),
  };
  world.simState = () => JSON.parse(readFileSync(join(world.sim, "state.json"), "utf8"));
  world.simLog = () =>
    readFileSync(join(world.sim, "requests.log"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line));
  world.markerPresent = () => existsSync(join(world.dataDir, MARKER));
  world.appLog = () => (existsSync(world.logFile) ? readFileSync(world.logFile, "utf8") : "");
  // The web view's helper processes may still be writing their caches for a moment.
  world.remove = async () => {
    for (let attempt = 0; ; attempt += 1) {
      try {
        rmSync(dirs.base, { recursive: true, force: true });
        return;
      } catch (error) {
        if (attempt >= 50) throw error;
        await sleep(200);
      }
    }
  };
  return world;
}

// Waits until the current window's page has its bridge; a script sent while a document is being
// replaced may lose its answer, so each probe has a short limit.
export async function waitForPage(session) {
  await session.setScriptTimeout(2_000);
  await waitFor(
    async () => {
      try {
        return (
          (await session.call(
            "POST",
            "/execute/sync",
            { script: `return typeof window.__QUORVANE_SHELL__ === "object" && document.readyState === "complete";`, args: [] },
            5_000,
          )) === true
        );
      } catch {
        return false;
      }
    },
    { timeoutMs: 60_000, what: "the page bridge" },
  );
  await session.setScriptTimeout(60_000);
}

// Starts the application of `world` through WebKitWebDriver and waits for its page. The run it
// answers carries what every test needs; a test adds its own helpers to it.
// After window "main" was destroyed: switches the session to the window that replaces it.
export async function followNewWindow(session, oldHandle) {
  let handle;
  await waitFor(
    async () => {
      try {
        const handles = await session.call("GET", "/window/handles");
        handle = handles.find((h) => h !== oldHandle);
        return Boolean(handle);
      } catch {
        return false;
      }
    },
    { timeoutMs: 30_000, what: "window main to come back" },
  );
  await session.call("POST", "/window", { handle });
  await waitForPage(session);
}

export async function launchShell(world) {
  rmSync(world.pidFile, { force: true });
  rmSync(world.exitFile, { force: true });
  const driver = await startDriver({ env: world.env });
  let session;
  try {
    session = await Session.create(driver, {
      pageLoadStrategy: "none",
      "webkitgtk:browserOptions": { binary: world.launcher, args: ["--automation"] },
    });
    await waitForPage(session);
  } catch (error) {
    await driver.stop();
    throw new Error(`${error.message}\n--- driver and application output ---\n${driver.output}`);
  }
  const pid = Number(readFileSync(world.pidFile, "utf8"));
  const run = {
    session,
    driver,
    pid,
    // The exit status once the application has ended, else null.
    exitStatus: () => (existsSync(world.exitFile) ? Number(readFileSync(world.exitFile, "utf8")) : null),
    async waitForExit(timeoutMs = 30_000) {
      await waitFor(() => run.exitStatus() !== null, { timeoutMs, what: "the application to exit" });
      return run.exitStatus();
    },
    // Calls a command from the page: { ok, value } or { ok: false, reason } with the rejection's
    // text. Retries while the interface's own device check runs.
    async invoke(command, args = {}) {
      const script = `
        const done = arguments[2];
        window.__QUORVANE_SHELL__.invoke(arguments[0], arguments[1]).then(
          (value) => done({ ok: true, value }),
          (reason) => done({ ok: false, reason: typeof reason === "string" ? reason : "not a string: " + String(reason) }));`;
      for (let attempt = 0; ; attempt += 1) {
        const result = await session.call("POST", "/execute/async", { script, args: [command, args] }, 60_000);
        if (result.ok || result.reason !== BUSY || attempt > 50) return result;
        await sleep(200);
      }
    },
    // What the X display shows, not the driver's rendering of the page on request.
    async screenshot(name) {
      saveScreen(name);
    },
    async close() {
      await session.delete();
      await driver.stop();
      if (alive(pid)) process.kill(pid, "SIGKILL");
      await waitFor(() => !alive(pid), { timeoutMs: 10_000, what: "the application to end" });
    },
  };
  return run;
}
