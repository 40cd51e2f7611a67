// The web process does not grow with traffic between the page and the backend: after 5,000 calls
// (with a device refresh, and its status events, every 33 of them) its resident size is within 10 %
// of what it was after the first 500, both counted once the page has warmed up.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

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

before(buildShellApp);

const world = makeWorld();
let run;
before(async () => {
  run = await launchShell(world);
});
after(async () => {
  if (run) await run.close();
  await world.remove();
});

test("the web process stays the same size after 5,000 calls as after 500", async () => {
  await run.session.setScriptTimeout(600_000);
  const [web] = webProcesses(run.pid);
  assert.ok(web, "no web process below the application");
  const traffic = async (count) => {
    // In runs of at most 500 calls, so that each WebDriver request ends well within its limits.
    for (let left = count; left > 0; left -= 500) {
      const runLength = Math.min(left, 500);
      assert.equal(await run.session.call("POST", "/execute/async", { script: TRAFFIC, args: [runLength] }, 280_000), "done");
    }
    // The collector and the allocator give memory back over the next seconds, at times of their own:
    // the least resident size over five seconds is what the process holds, not what it has yet to return.
    let least = Infinity;
    for (let sample = 0; sample < 10; sample += 1) {
      await sleep(500);
      least = Math.min(least, rssKiB(web));
    }
    return least;
  };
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
  await traffic(1_000);
  const early = await traffic(500);
  const late = await traffic(4_500);
  const growth = late / early;
  console.log(`web process RSS after warming up: ${early} KiB after 500 calls, ${late} KiB after 5,000 (x${growth.toFixed(3)})`);
  assert.ok(growth <= 1.1, `the web process grew from ${early} KiB to ${late} KiB`);
});
