// The page receives the backend's records with their fields in the order they were written: a
// command's status answer and a status event, with the simulated iPhone as the device worker.
import assert from "node:assert/strict";
import { before, test } from "node:test";

import { buildShellApp, launchShell, makeWorld } from "../lib/shell-app.mjs";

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

before(buildShellApp);

test("a status answer and a status event reach the page with their fields in record order", async () => {
  const world = makeWorld();
  let run;
  try {
    run = await launchShell(world);
    const { session } = run;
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
    const driverOutput = run ? `\n--- driver output ---\n${run.driver.output}` : "";
    throw new Error(`${error.message}\n--- application output ---\n${world.appLog()}${driverOutput}`);
  } finally {
    if (run) await run.close();
    await world.remove();
  }
});
