// The page receives the backend's records with their fields in the order they were written: a
// command's status answer and a status event, with the simulated iPhone as the device worker.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { before, test } from "node:test";

import { privateDirs, waitFor } from "../lib/app.mjs";
import { Session, startDriver } from "../lib/webdriver.mjs";

const root = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const appBinary = process.env.QUORVANE_E2E_SHELL_APP || join(root, "build/default/src/quorvane");
const simulator =
  process.env.QUORVANE_E2E_SIMULATOR ||
  join(root, "build/default/tools/device-simulator/quorvane-device-simulator");

const STATUS_KEYS = [
  "phase",
  "device",
  "tunnel",
  "developerImage",
  "dvt",
  "simulation",
  "restoreRequired",
  "progress",
  "message",
];

function childrenOf(pid) {
  try {
    return execFileSync("pgrep", ["-P", String(pid)], { encoding: "utf8" })
      .split("\n")
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

before(() => {
  if (process.env.QUORVANE_E2E_SHELL_APP) return;
  execFileSync("cmake", ["--preset", "default"], { cwd: root, stdio: "ignore" });
  execFileSync("cmake", ["--build", "--preset", "default", "--target", "quorvane", "quorvane-device-simulator"], {
    cwd: root,
    stdio: "ignore",
  });
});

test("a status answer and a status event reach the page with their fields in record order", async () => {
  const dirs = privateDirs();
  const sim = join(dirs.base, "sim");
  mkdirSync(sim, { mode: 0o700 });
  const driver = await startDriver({ env: { ...dirs.env, QUORVANE_SIDECAR: simulator, QUORVANE_SIM_DIR: sim } });
  let session;
  let pids = [];
  try {
    session = await Session.create(driver, {
      pageLoadStrategy: "none",
      "webkitgtk:browserOptions": { binary: appBinary, args: ["--automation"] },
    });
    pids = childrenOf(driver.child.pid);
    await session.setScriptTimeout(2_000);
    await waitFor(
      async () => {
        try {
          return (await session.eval(`return typeof window.__QUORVANE_SHELL__ === "object" && document.readyState === "complete";`)) === true;
        } catch {
          return false;
        }
      },
      { timeoutMs: 60_000, what: "the page bridge" },
    );
    await session.setScriptTimeout(60_000);

    // The keys are read in the page, after JSON.parse, so nothing on the way back to Node matters.
    const keys = await session.eval(`
      const shell = window.__QUORVANE_SHELL__;
      const events = [];
      await shell.listen("quorvane://status", (s) => events.push(Object.keys(s)));
      let answer;
      for (let attempt = 0; ; attempt += 1) {
        try {
          answer = Object.keys(await shell.invoke("refresh_device"));
          break;
        } catch (error) {
          // the interface's own device check may hold the device for a moment
          if (attempt > 50) throw error;
          await new Promise((r) => setTimeout(r, 200));
        }
      }
      const deadline = Date.now() + 20000;
      while (events.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      return { answer, event: events[0] || null };`);
    assert.deepEqual(keys.answer.slice(0, STATUS_KEYS.length), STATUS_KEYS);
    assert.ok(keys.event, "no status event arrived");
    assert.deepEqual(keys.event.slice(0, STATUS_KEYS.length), STATUS_KEYS);
  } catch (error) {
    throw new Error(`${error.message}\n--- driver and application output ---\n${driver.output}`);
  } finally {
    if (session) await session.delete();
    await driver.stop();
    for (const pid of pids) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    try {
      rmSync(dirs.base, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch {
      // a web process may still be writing its caches
    }
  }
});
