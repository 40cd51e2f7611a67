// The web process does not grow with traffic between the page and the backend: after 5,000 calls
// (with a device refresh, and its status events, every 33 of them) its resident size is within 10 %
// of what it was after the first 500.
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
    await sleep(3_000); // let the collector and the page settle
    return rssKiB(web);
  };
  // The first start opens the connection guide, whose illustration animates without end; the
  // figures are of the Map page that a user works in.
  await waitFor(() => run.session.eval(`return Boolean(document.querySelector(".onboarding"))`), {
    what: "the connection guide of a first start",
  });
  await run.session.click('button[aria-label="Close connection guide"]');
  await traffic(100); // the interface's own start-up work is done before the first figure
  const early = await traffic(400);
  const late = await traffic(4_500);
  const growth = late / early;
  console.log(`web process RSS: ${early} KiB after 500 calls, ${late} KiB after 5,000 (x${growth.toFixed(3)})`);
  assert.ok(growth <= 1.1, `the web process grew from ${early} KiB to ${late} KiB`);
});
