// The application shell in the real window, with the simulated iPhone as its device worker: the
// command surface, the status events and the whole quit protocol, including the window "main"
// coming back when an exit is held with no window left.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { artifacts, privateDirs, waitFor } from "../lib/app.mjs";
import { Session, startDriver } from "../lib/webdriver.mjs";

const root = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const appBinary = process.env.QUORVANE_E2E_SHELL_APP || join(root, "build/default/src/quorvane");
const simulator =
  process.env.QUORVANE_E2E_SIMULATOR ||
  join(root, "build/default/tools/device-simulator/quorvane-device-simulator");

const MARKER = "location-restore-required.v1";
const BUSY = "Another device operation is already running. Cancel it or wait for it to finish.";
const START_REQUEST = {
  target: { latitude: 48.8584, longitude: 2.2945, label: "Champ de Mars" },
  config: { mode: "fixed", radiusMeters: 3, intervalSeconds: 10, speedMetersPerSecond: 0.1, seed: null, kovRoute: null },
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// One user's machine: private home and data directories, the simulator's state directory, and a
// launcher that records the application's process id and exit status.
function makeWorld({ scenario } = {}) {
  const dirs = privateDirs();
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
  if (scenario) writeFileSync(join(world.sim, "scenario.json"), JSON.stringify(scenario));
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
    QUORVANE_E2E_REAL_APP: appBinary,
    QUORVANE_E2E_PID_FILE: world.pidFile,
    QUORVANE_E2E_EXIT_FILE: world.exitFile,
    QUORVANE_E2E_LOG: world.logFile,
  };
  world.simState = () => JSON.parse(readFileSync(join(world.sim, "state.json"), "utf8"));
  world.simLog = () =>
    readFileSync(join(world.sim, "requests.log"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line));
  world.markerPresent = () => existsSync(join(world.dataDir, MARKER));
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
async function waitForPage(session) {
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

async function launch(world) {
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
    async text() {
      return session.eval(`return document.body.innerText;`);
    },
    // After window "main" was destroyed: follow the window that replaces it.
    async followNewWindow(oldHandle) {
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
    },
    // Clicks after the script has answered: the click may end the window and its session.
    async clickButton(label) {
      await session.eval(
        `const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === args[0]);
         if (!button) throw "no button " + args[0];
         setTimeout(() => button.click(), 100);`,
        label,
      );
    },
    // What the window shows, for a failure message.
    async describe() {
      let text = "";
      try {
        text = await run.text();
      } catch (error) {
        text = `(no page: ${error.message})`;
      }
      const log = existsSync(world.logFile) ? readFileSync(world.logFile, "utf8") : "";
      return `page text: ${text}\n--- application output ---\n${log}\n--- driver output ---\n${driver.output}`;
    },
    async waitForText(needle, what) {
      try {
        await waitFor(async () => (await run.text()).includes(needle), { timeoutMs: 20_000, what });
      } catch (error) {
        throw new Error(`${error.message}\n${await run.describe()}`);
      }
    },
    async screenshot(name) {
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(join(artifacts, name), await session.screenshot());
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

async function startSimulation(run) {
  for (const command of ["refresh_device", "prepare_device"]) {
    const result = await run.invoke(command);
    assert.ok(result.ok, `${command}: ${result.reason}`);
  }
  const started = await run.invoke("start_simulation", { request: START_REQUEST });
  assert.ok(started.ok, `start_simulation: ${started.reason}`);
  assert.equal(started.value.phase, "locationActive");
  assert.equal(started.value.restoreRequired, true);
}

function simulatedLocation(world) {
  const [phone] = Object.values(world.simState().phones);
  return phone.location;
}

before(() => {
  if (process.env.QUORVANE_E2E_SHELL_APP) return;
  // The application and the simulated worker from the default build.
  execFileSync("cmake", ["--preset", "default"], { cwd: root, stdio: "ignore" });
  execFileSync("cmake", ["--build", "--preset", "default", "--target", "quorvane", "quorvane-device-simulator"], {
    cwd: root,
    stdio: "ignore",
  });
});

describe("the shell with a simulated iPhone", () => {
  test("refresh_device answers a status, the status events arrive, a second launch hands over", async () => {
    const world = makeWorld();
    const run = await launch(world);
    try {
      const seen = await run.session.eval(`
        window.__statuses = [];
        await window.__QUORVANE_SHELL__.listen("quorvane://status", (s) => window.__statuses.push(s));`);
      assert.equal(seen, null);
      const result = await run.invoke("refresh_device");
      assert.ok(result.ok, result.reason);
      assert.equal(result.value.phase, "ready");
      assert.equal(result.value.restoreRequired, false);
      assert.equal(result.value.device.name, "Quorvane Test iPhone");
      assert.equal("udid" in result.value.device, false, "the raw identifier stays in the backend");
      const phases = await run.session.eval(`return window.__statuses.map((s) => s.phase);`);
      assert.ok(phases.includes("deviceDetected"), JSON.stringify(phases));
      assert.equal(phases.at(-1), "ready");

      // A second launch hands over to this instance and ends at once.
      const second = spawnSync(appBinary, [], { env: world.env, timeout: 20_000 });
      assert.equal(second.status, 0, String(second.stderr));
      assert.ok(alive(run.pid));

      const unknown = await run.invoke("Refresh_device");
      assert.deepEqual(unknown, { ok: false, reason: "Command Refresh_device not found" });
      const missing = await run.invoke("start_simulation", {});
      assert.equal(
        missing.reason,
        "invalid args `request` for command `start_simulation`: command start_simulation missing required key request",
      );
    } finally {
      await run.close();
      await world.remove();
    }
  });
});

describe("quitting with a simulated location on the phone", () => {
  const world = makeWorld();
  after(() => world.remove());

  test("a start, then the window's end, brings window main back asking whether to restore", async () => {
    const run = await launch(world);
    try {
      await startSimulation(run);
      assert.ok(world.markerPresent());
      const handle = await run.session.call("GET", "/window");
      // Destroying the window raises no close request: the exit request reaches the shell, which
      // holds it, shows window main again and emits "quorvane://quit-requested" to its new page.
      await run.session.run(`window.__QUORVANE_SHELL__.destroyWindow(); return null;`).catch(() => {});
      await run.followNewWindow(handle);
      await run.waitForText("Restore location before quitting?", "the restore dialog of the new page");
      assert.ok(alive(run.pid));
      assert.equal(run.exitStatus(), null);
      await sleep(1_000); // the dialog's entrance animation
      await run.screenshot("shell-restore-dialog.png");

      // Quit without restoring: the worker closes, the marker stays, the process exits 0.
      await run.clickButton("Quit without restoring");
      assert.equal(await run.waitForExit(), 0);
      assert.ok(world.markerPresent(), "the recovery marker stays");
      assert.ok(simulatedLocation(world), "the simulated location stays on the phone");
      assert.ok(world.simLog().some((e) => e.event === "request" && e.method === "shutdown"));
    } finally {
      await run.close();
    }
  });

  test("the next launch starts restore-required; restoring then quitting clears the phone and exits 0", async () => {
    const run = await launch(world);
    try {
      const result = await run.invoke("refresh_device");
      assert.ok(result.ok, result.reason);
      assert.equal(result.value.restoreRequired, true);

      // Restore and quit, as the page does it: stop, then end the window.
      const handle = await run.session.call("GET", "/window");
      await run.session.run(`window.__QUORVANE_SHELL__.destroyWindow(); return null;`).catch(() => {});
      await run.followNewWindow(handle);
      await run.waitForText("Restore location before quitting?", "the restore dialog");
      await run.clickButton("Restore and quit");
      assert.equal(await run.waitForExit(), 0);
      assert.equal(world.markerPresent(), false, "the recovery marker is removed");
      assert.equal(simulatedLocation(world), null, "the phone is back on its real location");
    } finally {
      await run.close();
    }
  });
});

describe("an exit while the quit task runs", () => {
  // The worker ignores the end of its input, so the graceful stop of the quit task takes a while.
  const world = makeWorld({ scenario: { process: { ignore_eof: true } } });
  after(() => world.remove());

  test("is held silently and the quit still ends with status 0", async () => {
    const run = await launch(world);
    try {
      assert.ok((await run.invoke("refresh_device")).ok);
      await run.session.eval(`
        window.__quitEvents = [];
        for (const name of ["quorvane://quit-requested", "quorvane://quit-error"]) {
          await window.__QUORVANE_SHELL__.listen(name, (p) => window.__quitEvents.push([name, p]));
        }`);
      process.kill(run.pid, "SIGTERM"); // an exit request: the quit task starts
      await waitFor(() => world.simLog().some((e) => e.event === "eof" && e.action === "ignored"), {
        what: "the quit task to close the worker's input",
      });
      process.kill(run.pid, "SIGTERM"); // a second exit request while the task runs
      await sleep(1_000);
      assert.ok(alive(run.pid), "the second request did not end the application");
      assert.deepEqual(await run.session.eval(`return window.__quitEvents;`), []);
      assert.equal(await run.waitForExit(), 0);
    } finally {
      await run.close();
    }
  });
});
