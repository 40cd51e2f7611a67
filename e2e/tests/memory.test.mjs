// The web process does not grow with traffic between the page and the backend: after 5,000 calls
// (with a device refresh, and its status events, every 33 of them) its resident size is within 10 %
// of what it was after the first 500, both counted once the page has warmed up. Over the first
// start's connection guide, whose picture animates meanwhile, 20,000 calls that carry nothing of the
// device (after 5,000 of them) leave it within 5 % (a kilobyte kept per call would be 7 %).
import assert from "node:assert/strict";
import { afterEach, before, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { rssKiB, webProcesses } from "../lib/memory.mjs";
import { buildShellApp, launchShell, makeWorld, sleep } from "../lib/shell-app.mjs";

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

// Calls that carry nothing of the device: a command the backend does not know (an answer only) and
// an event the page emits to a listener of its own (an event, then the answer).
const BARE_TRAFFIC = `
  const [count, done] = [arguments[0], arguments[1]];
  (async () => {
    const shell = window.__QUORVANE_SHELL__;
    if (!window.__memoryListener) window.__memoryListener = await shell.listen("memory://test", () => {});
    for (let i = 0; i < count; i += 1) {
      await shell.invoke("memory_test_unknown").catch(() => null);
      await shell.invoke("framework:event|emit", { event: "memory://test", payload: { i } });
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
// limits, then answers the web process's resident size. The collector and the allocator give memory
// back over the next seconds, at times of their own: the least resident size over five seconds is
// what the process holds, not what it has yet to return.
async function traffic(web, count, script = TRAFFIC) {
  for (let left = count; left > 0; left -= 500) {
    const runLength = Math.min(left, 500);
    assert.equal(await run.session.call("POST", "/execute/async", { script, args: [runLength] }, 280_000), "done");
  }
  let least = Infinity;
  for (let sample = 0; sample < 10; sample += 1) {
    await sleep(500);
    least = Math.min(least, rssKiB(web));
  }
  return least;
}

function webProcess() {
  const [web] = webProcesses(run.pid);
  assert.ok(web, "no web process below the application");
  return web;
}

test("over the connection guide, the web process stays the same size after 25,000 calls as after 5,000", async () => {
  await launch();
  await run.session.setScriptTimeout(600_000);
  await waitFor(() => run.session.eval(`return Boolean(document.querySelector(".onboarding"))`), {
    what: "the connection guide of a first start",
  });
  const web = webProcess();
  // Pairs of calls: 2,500 of them are 5,000 calls.
  const early = await traffic(web, 2_500, BARE_TRAFFIC);
  const late = await traffic(web, 10_000, BARE_TRAFFIC);
  const growth = late / early;
  console.log(`web process RSS over the guide: ${early} KiB after 5,000 calls, ${late} KiB after 25,000 (x${growth.toFixed(3)})`);
  assert.ok(growth <= 1.05, `the web process grew from ${early} KiB to ${late} KiB`);
});

test("the web process stays the same size after 5,000 calls as after 500", async () => {
  await launch();
  await run.session.setScriptTimeout(600_000);
  const web = webProcess();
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
  await traffic(web, 1_000);
  const early = await traffic(web, 500);
  const late = await traffic(web, 4_500);
  const growth = late / early;
  console.log(`web process RSS after warming up: ${early} KiB after 500 calls, ${late} KiB after 5,000 (x${growth.toFixed(3)})`);
  assert.ok(growth <= 1.1, `the web process grew from ${early} KiB to ${late} KiB`);
});
