// Neither process a call crosses, the application's nor its web process's, grows with traffic between
// the page and the backend: after 5,000 calls (with a device refresh, and its status events, every 33
// of them) each resident size is within 10 % of what it was after the first 500, both counted once the
// page has warmed up. Over the first start's connection guide, whose picture animates meanwhile,
// 20,000 calls that carry 4 KiB each and nothing of the device (after 5,000 of them) leave each within
// 5 % (a kilobyte kept per call would be 7 % of the web process, 11 % of the application's).
import assert from "node:assert/strict";
import { afterEach, before, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { applicationProcesses, leastRssKiB } from "../lib/memory.mjs";
import { buildShellApp, launchShell, makeWorld } from "../lib/shell-app.mjs";

// Runs `count` calls from the page, each awaited, as the interface makes them.
const TRAFFIC = `
  const [count, done] = [arguments[0], arguments[1]];
  (async () => {
    const shell = window.__QUORVANE_SHELL__;
    for (let i = 0; i < count; i += 1) {
      await shell.invoke("configure_timeouts", { profile: "standard" });
      if (i % 33 === 32) await shell.invoke("refresh_device", {}).catch(() => null);
    }
  })().then(() => done("done"), (error) => done(String(error)));`;

// Calls that carry 4 KiB and nothing of the device: a command the backend does not know (an answer
// only) and an event the page emits to a listener of its own (the payload back, then the answer).
const BARE_TRAFFIC = `
  const [count, done] = [arguments[0], arguments[1]];
  const pad = "x".repeat(4096);
  (async () => {
    const shell = window.__QUORVANE_SHELL__;
    if (!window.__memoryListener) window.__memoryListener = await shell.listen("memory://test", () => {});
    for (let i = 0; i < count; i += 1) {
      await shell.invoke("memory_test_unknown", { pad }).catch(() => null);
      await shell.invoke("framework:event|emit", { event: "memory://test", payload: { i, pad } });
    }
  })().then(() => done("done"), (error) => done(String(error)));`;

before(buildShellApp);

// Each test starts the application afresh, on a first start of its own: what one leaves behind in
// the web process is not counted by the next.
let run;
async function launch() {
  const world = makeWorld();
  run = await launchShell(world);
  run.world = world;
}
afterEach(async () => {
  if (run) await run.close();
  await run?.world.remove();
  run = null;
});

// Runs `count` calls in runs of at most 500, so that each WebDriver request ends well within its
// limits, then answers the least resident size of each process, by name.
async function traffic(processes, count, script = TRAFFIC) {
  for (let left = count; left > 0; left -= 500) {
    const runLength = Math.min(left, 500);
    assert.equal(await run.session.call("POST", "/execute/async", { script, args: [runLength] }, 280_000), "done");
  }
  return leastRssKiB(processes);
}

// Each process within `limit` of its early size.
function assertFlat(early, late, limit, what) {
  for (const name of Object.keys(early)) {
    const growth = late[name] / early[name];
    console.log(`${name} process RSS ${what}: ${early[name]} KiB, then ${late[name]} KiB (x${growth.toFixed(3)})`);
    assert.ok(growth <= limit, `the ${name} process grew from ${early[name]} KiB to ${late[name]} KiB ${what}`);
  }
}

test("over the connection guide, both processes stay the same size after 25,000 calls as after 5,000", async () => {
  await launch();
  await run.session.setScriptTimeout(600_000);
  await waitFor(() => run.session.eval(`return Boolean(document.querySelector(".onboarding"))`), {
    what: "the connection guide of a first start",
  });
  const measured = applicationProcesses(run.pid);
  // Pairs of calls: 2,500 of them are 5,000 calls.
  const early = await traffic(measured, 2_500, BARE_TRAFFIC);
  const late = await traffic(measured, 10_000, BARE_TRAFFIC);
  assertFlat(early, late, 1.05, "over the guide, after 5,000 and 25,000 calls");
});

test("both processes stay the same size after 5,000 calls as after 500", async () => {
  await launch();
  await run.session.setScriptTimeout(600_000);
  const measured = applicationProcesses(run.pid);
  // The first start opens the connection guide, whose illustration animates without end; the
  // figures are of the Map page that a user works in.
  await waitFor(() => run.session.eval(`return Boolean(document.querySelector(".onboarding"))`), {
    what: "the connection guide of a first start",
  });
  await run.session.click('button[aria-label="Close connection guide"]');
  // The interface's own start-up work, the map's included, is done before the first figure, and so
  // is the warm-up of the first thousand calls: the process grows by up to a tenth over them, then
  // moves within about 4 % either way however many follow (sampled every 1,000 calls up to 10,500).
  await waitFor(
    () => run.session.eval(`return document.querySelector(".map-status-button")?.innerText.includes("Map ready") ?? false`),
    { what: "the map to be ready" },
  );
  await traffic(measured, 1_000);
  const early = await traffic(measured, 500);
  const late = await traffic(measured, 4_500);
  assertFlat(early, late, 1.1, "after warming up, after 500 and 5,000 calls");
});
