#!/usr/bin/env node
// The web process's memory over many calls from the page, against its own size after a warm-up in
// the same run: 50,000 calls of one kind after 5,000 of the same, each awaited as the interface
// awaits its calls, for
//
//   an unknown command      an answer only
//   an emitted event        the event to a listener of the page, then the answer
//
// on the first start's connection guide, whose illustration animates without end (the page a new
// user leaves open first), and on the Map page. The size is the least resident size over five
// seconds, once the calls are done: what the process holds, not what it has yet to give back.
// Growth of at most 1 % is the mark.
//
// Run through bench/desktop/compare calls-memory.mjs (builds, starts the display and the session
// bus). Environment: QUORVANE_E2E_SHELL_APP, QUORVANE_E2E_SIMULATOR, QUORVANE_CALLS_MEMORY_CALLS
// (default 50,000).
import { waitFor } from "../../e2e/lib/app.mjs";
import { rssKiB, webProcesses } from "../../e2e/lib/memory.mjs";
import { launchShell, makeWorld, sleep } from "../../e2e/lib/shell-app.mjs";
import { startStubs } from "../../e2e/lib/stubs.mjs";

const CALLS = Number(process.env.QUORVANE_CALLS_MEMORY_CALLS || 50_000);
const WARM_UP = 5_000;
const MARK = 1.01;

const TRAFFIC = `
  const [count, kind, done] = [arguments[0], arguments[1], arguments[2]];
  (async () => {
    const shell = window.__QUORVANE_SHELL__;
    if (kind === "event" && !window.__benchListener) {
      window.__benchListener = await shell.listen("bench://calls", () => {});
    }
    for (let i = 0; i < count; i += 1) {
      if (kind === "event") await shell.invoke("framework:event|emit", { event: "bench://calls", payload: { i } });
      else await shell.invoke("bench_unknown_" + (i % 3)).catch(() => null);
    }
  })().then(() => done("done"), (error) => done(String(error)));`;

async function measure(page, kind) {
  const stubs = await startStubs();
  const world = makeWorld();
  const run = await launchShell(world);
  try {
    await waitFor(() => run.session.eval(`return Boolean(document.querySelector(".onboarding"))`), {
      timeoutMs: 30_000,
      what: "the connection guide of a first start",
    });
    if (page === "Map") {
      await run.session.click('button[aria-label="Close connection guide"]');
      await waitFor(
        () => run.session.eval(`return document.querySelector(".map-status-button")?.innerText.includes("Map ready") ?? false`),
        { what: "the map to be ready" },
      );
    }
    await sleep(3_000);
    await run.session.setScriptTimeout(600_000);
    const [web] = webProcesses(run.pid);
    const traffic = async (count) => {
      // In runs of at most 2,000 calls, so that each WebDriver request ends well within its limits.
      for (let left = count; left > 0; left -= 2_000) {
        const done = await run.session.call("POST", "/execute/async", { script: TRAFFIC, args: [Math.min(left, 2_000), kind] }, 280_000);
        if (done !== "done") throw new Error(`calls from the page failed: ${done}`);
      }
      let least = Infinity;
      for (let sample = 0; sample < 10; sample += 1) {
        await sleep(500);
        least = Math.min(least, rssKiB(web));
      }
      return least;
    };
    const warm = await traffic(WARM_UP);
    const late = await traffic(CALLS);
    return { warm, late };
  } finally {
    await run.close();
    await world.remove();
    await stubs.close();
  }
}

const rows = [];
for (const page of ["connection guide", "Map"]) {
  for (const kind of ["unknown", "event"]) {
    const { warm, late } = await measure(page, kind);
    rows.push({ page, kind, warm, late });
    console.log(`${page}, ${kind}: ${warm} KiB after the warm-up, ${late} KiB after ${CALLS} calls`);
  }
}
const what = { unknown: "unknown command", event: "emitted event" };
console.log(`\nweb process RSS, ${CALLS.toLocaleString("en-US")} calls after ${WARM_UP.toLocaleString("en-US")}`.padEnd(60) + "warm-up    after    ratio");
for (const { page, kind, warm, late } of rows) {
  const ratio = late / warm;
  console.log(
    `  ${what[kind]}, ${page}`.padEnd(60) +
      `${(warm / 1024).toFixed(1).padStart(7)} ${(late / 1024).toFixed(1).padStart(8)} MiB ${ratio.toFixed(3)}` +
      (ratio > MARK ? `  above ${MARK.toFixed(2)}` : ""),
  );
}
