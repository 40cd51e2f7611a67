// The web interface in the real window with the simulated iPhone as its device worker: the frame in
// both themes, the top bar following the phone, and the restore dialog's "Cancel".
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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

// One user's machine: private directories, the simulator's state directory and a launcher that
// records the application's process id.
function makeWorld() {
  const dirs = privateDirs();
  const world = {
    dirs,
    sim: join(dirs.base, "sim"),
    dataDir: join(dirs.data, "app.quorvane.desktop"),
    launcher: join(dirs.base, "launch-quorvane"),
    pidFile: join(dirs.base, "quorvane.pid"),
    logFile: join(dirs.base, "quorvane.log"),
  };
  mkdirSync(world.sim, { mode: 0o700 });
  writeFileSync(
    world.launcher,
    `#!/bin/sh
"$QUORVANE_E2E_REAL_APP" "$@" >>"$QUORVANE_E2E_LOG" 2>&1 &
echo "$!" > "$QUORVANE_E2E_PID_FILE"
wait "$!"
`,
  );
  chmodSync(world.launcher, 0o755);
  world.env = {
    ...dirs.env,
    QUORVANE_SIDECAR: simulator,
    QUORVANE_SIM_DIR: world.sim,
    QUORVANE_E2E_REAL_APP: appBinary,
    QUORVANE_E2E_PID_FILE: world.pidFile,
    QUORVANE_E2E_LOG: world.logFile,
  };
  // The worker reads the scenario anew for every request.
  world.setScenario = (scenario) => writeFileSync(join(world.sim, "scenario.json"), JSON.stringify(scenario));
  world.simState = () => JSON.parse(readFileSync(join(world.sim, "state.json"), "utf8"));
  world.markerPresent = () => existsSync(join(world.dataDir, MARKER));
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
    async invoke(command, args = {}) {
      const script = `
        const done = arguments[2];
        window.__QUORVANE_SHELL__.invoke(arguments[0], arguments[1]).then(
          (value) => done({ ok: true, value }),
          (reason) => done({ ok: false, reason: String(reason) }));`;
      for (let attempt = 0; ; attempt += 1) {
        const result = await session.call("POST", "/execute/async", { script, args: [command, args] }, 60_000);
        if (result.ok || result.reason !== BUSY || attempt > 50) return result;
        await sleep(200);
      }
    },
    // The texts the page shows in one look: the top bar's two parts, the theme and the dialog.
    async look() {
      return session.eval(`
        const text = (css) => document.querySelector(css)?.innerText.replace(/\\s+/g, " ").trim() ?? null;
        return {
          theme: document.documentElement.dataset.theme ?? null,
          status: text(".topbar-status"),
          device: text(".topbar-device"),
          online: document.querySelector(".status-dot")?.classList.contains("is-online") ?? null,
          themeButton: document.querySelector(".topbar-actions .icon-button")?.getAttribute("aria-label") ?? null,
          banner: text(".active-banner"),
          buttons: [...document.querySelectorAll(".restore-dialog button")].map((b) => b.textContent.trim()).join("|"),
          dialog: text(".restore-dialog"),
          guide: Boolean(document.querySelector(".onboarding")),
          background: getComputedStyle(document.body).backgroundColor,
        };`);
    },
    async describe() {
      let look = "";
      try {
        look = JSON.stringify(await run.look());
      } catch (error) {
        look = `(no page: ${error.message})`;
      }
      const log = existsSync(world.logFile) ? readFileSync(world.logFile, "utf8") : "";
      return `page: ${look}\n--- application output ---\n${log}`;
    },
    // Waits until `check` holds for what the page shows; the failure names the last look.
    async waitForLook(check, what, timeoutMs = 20_000) {
      let last = null;
      try {
        await waitFor(
          async () => {
            last = await run.look();
            return check(last);
          },
          { timeoutMs, what },
        );
      } catch (error) {
        throw new Error(`${error.message}\nlast look: ${JSON.stringify(last)}\n${await run.describe()}`);
      }
      return last;
    },
    // The connection guide opens on a first start; the user closes it to reach the frame.
    async closeGuide() {
      await run.waitForLook((l) => l.guide, "the connection guide of a first start");
      await session.click('button[aria-label="Close connection guide"]');
      await run.waitForLook((l) => !l.guide, "the connection guide to close");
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

const READY_DEVICE = "Quorvane Test iPhone iOS 17.4";

before(() => {
  if (process.env.QUORVANE_E2E_SHELL_APP) return;
  execFileSync("cmake", ["--preset", "default"], { cwd: root, stdio: "ignore" });
  execFileSync("cmake", ["--build", "--preset", "default", "--target", "quorvane", "quorvane-device-simulator"], {
    cwd: root,
    stdio: "ignore",
  });
});

describe("the interface frame with a simulated iPhone", () => {
  const world = makeWorld();
  let run;
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("renders in both themes, switched with the top bar's theme button", async () => {
    await run.closeGuide();
    const dark = await run.waitForLook((l) => l.device === READY_DEVICE, "the ready phone in the top bar");
    assert.equal(dark.theme, "dark", "the first start is dark");
    assert.equal(dark.status, "Prepare developer services");
    assert.equal(dark.online, true);
    assert.equal(dark.themeButton, "Use light theme");
    await sleep(1_000); // the page stage's entrance
    await run.screenshot("interface-dark.png");

    await run.session.click('.topbar-actions button[aria-label="Use light theme"]');
    const light = await run.waitForLook((l) => l.theme === "light", "the light theme");
    assert.equal(light.themeButton, "Use dark theme");
    assert.notEqual(light.background, dark.background, "the page's colours follow the theme");
    assert.equal(light.device, READY_DEVICE);
    assert.equal(await run.session.eval(`return localStorage.getItem("quorvane.theme.v1");`), "light");
    await sleep(500);
    await run.screenshot("interface-light.png");

    // Back to dark, as the next tests expect nothing of the theme.
    await run.session.click('.topbar-actions button[aria-label="Use dark theme"]');
    await run.waitForLook((l) => l.theme === "dark", "the dark theme again");
  });

  test("the top bar follows the phone as the next status poll finds it", async () => {
    const cases = [
      { scenario: { phones: [{ locked: true }] }, status: "Unlock your iPhone", online: true },
      { scenario: { phones: [] }, status: "Connect your iPhone", device: "No iPhone connected", online: false },
      { scenario: {}, status: "Prepare developer services", device: READY_DEVICE, online: true },
    ];
    for (const { scenario, status, device, online } of cases) {
      world.setScenario(scenario);
      // No refresh from the test: the interface's own poll (every 5 s) must notice the change.
      const look = await run.waitForLook(
        (l) => (status === undefined || l.status === status) && (device === undefined || l.device === device),
        `the top bar for ${JSON.stringify(scenario)}`,
      );
      assert.equal(look.online, online, JSON.stringify(look));
    }
  });
});

describe("closing the window while a location is active", () => {
  const world = makeWorld();
  after(() => world.remove());

  test("opens the restore dialog; Cancel keeps the window and the location, Restore and quit clears it", async () => {
    const run = await launch(world);
    try {
      await run.closeGuide();
      await run.waitForLook((l) => l.device === READY_DEVICE, "the ready phone");
      for (const command of ["refresh_device", "prepare_device"]) {
        const result = await run.invoke(command);
        assert.ok(result.ok, `${command}: ${result.reason}`);
      }
      const started = await run.invoke("start_simulation", { request: START_REQUEST });
      assert.ok(started.ok, `start_simulation: ${started.reason}`);
      // The status events bring the simulation to the page.
      await run.waitForLook((l) => l.banner?.includes("Champ de Mars"), "the active banner");

      // A close request from the window, as the window manager's close button raises it.
      await run.session.eval(`setTimeout(() => window.close(), 100);`);
      const asked = await run.waitForLook(
        (l) => l.dialog?.includes("Restore location before quitting?"),
        "the restore dialog",
      );
      assert.match(asked.dialog, /There is an active simulated location on the connected iPhone\./);
      assert.equal(asked.buttons, "Restore and quit|Quit without restoring|Cancel");
      assert.equal(
        await run.session.eval(`return document.activeElement?.textContent.trim();`),
        "Cancel",
        "Cancel takes the first focus",
      );
      await sleep(800);
      await run.screenshot("interface-restore-dialog.png");

      await run.session.click(".restore-dialog .button-ghost");
      await run.waitForLook((l) => l.dialog === null, "the dialog to close");
      await sleep(1_000);
      assert.ok(alive(run.pid), "the application keeps running");
      assert.equal(await run.invoke("framework:window|is_visible").then((r) => r.value), true);
      const look = await run.look();
      assert.match(look.banner, /Simulated location active/);
      assert.equal(look.dialog, null);
      assert.ok(world.markerPresent(), "the recovery marker stays");
      const [phone] = Object.values(world.simState().phones);
      assert.ok(phone.location, "the simulated location stays on the phone");

      // The next close is judged anew; "Restore and quit" then clears the phone and ends the run.
      await run.session.eval(`setTimeout(() => window.close(), 100);`);
      await run.waitForLook((l) => l.dialog?.includes("Restore location before quitting?"), "the restore dialog again");
      await run.session.eval(`setTimeout(() => document.querySelector(".restore-dialog .button-danger").click(), 100);`);
      await waitFor(() => !alive(run.pid), { timeoutMs: 30_000, what: "the application to exit after restoring" });
      assert.equal(world.markerPresent(), false, "the recovery marker is removed");
      const [restored] = Object.values(world.simState().phones);
      assert.equal(restored.location, null, "the phone is back on its real location");
    } finally {
      await run.close();
    }
  });
});
