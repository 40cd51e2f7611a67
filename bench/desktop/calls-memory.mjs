#!/usr/bin/env node
// The memory of both processes a call crosses, the application's and its web process's, over many
// calls from the page, each against its own size after a warm-up in the same run: 50,000 calls of
// one kind after 5,000 of the same, each awaited as the interface awaits its calls and each carrying
// a payload of 4 KiB, for
//
//   an unknown command      the payload to the backend, an answer only
//   an emitted event        the payload to the backend and back, to a listener of the page, then
//                           the answer
//
// on the first start's connection guide, whose illustration animates without end (the page a new
// user leaves open first), and on the Map page. A size is the least resident size over five
// seconds, once the calls are done: what the process holds, not what it has yet to give back.
// Growth of at most 3 % is the mark.
//
// Run through bench/desktop/compare calls-memory.mjs (builds, starts the display and the session
// bus). Environment: QUORVANE_E2E_SHELL_APP, QUORVANE_E2E_SIMULATOR, QUORVANE_CALLS_MEMORY_CALLS
// (default 50,000), QUORVANE_CALLS_MEMORY_PAYLOAD (bytes, default 4,096).
import { waitFor } from "../../e2e/lib/app.mjs";
import { applicationProcesses, leastRssKiB } from "../../e2e/lib/memory.mjs";
import { launchShell, makeWorld, sleep } from "../../e2e/lib/shell-app.mjs";
import { startStubs } from "../../e2e/lib/stubs.mjs";

const CALLS = Number(process.env.QUORVANE_CALLS_MEMORY_CALLS || 50_000);
const WARM_UP = 5_000;
const PAYLOAD = Number(process.env.QUORVANE_CALLS_MEMORY_PAYLOAD ?? 4_096);
const MARK = 1.03;

const TRAFFIC = `
  const [count, kind, size, done] = [arguments[0], arguments[1], arguments[2], arguments[3]];
  const pad = "x".repeat(size);
  (async () => {
    const shell = window.__QUORVANE_SHELL__;
    if (kind === "event" && !window.__benchListener) {
      window.__benchListener = await shell.listen("bench://calls", () => {});
    }
    for (let i = 0; i < count; i += 1) {
      if (kind === "event") await shell.invoke("framework:event|emit", { event: "bench://calls", payload: { i, pad } });
      else await shell.invoke("bench_unknown_" + (i % 3), { pad }).catch(() => null);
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
    const processes = applicationProcesses(run.pid);
    const traffic = async (count) => {
      // In runs of at most 2,000 calls, so that each WebDriver request ends well within its limits.
      for (let left = count; left > 0; left -= 2_000) {
        const done = await run.session.call("POST", "/execute/async", { script: TRAFFIC, args: [Math.min(left, 2_000), kind, PAYLOAD] }, 280_000);
        if (done !== "done") throw new Error(`calls from the page failed: ${done}`);
      }
      return leastRssKiB(processes);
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
    for (const name of ["application", "web"]) {
      rows.push({ page, kind, name, warm: warm[name], late: late[name] });
      console.log(`${page}, ${kind}, ${name} process: ${warm[name]} KiB after the warm-up, ${late[name]} KiB after ${CALLS} calls`);
    }
  }
}
const what = { unknown: "unknown command", event: "emitted event" };
const calls = `${CALLS.toLocaleString("en-US")} calls of ${PAYLOAD.toLocaleString("en-US")} B after ${WARM_UP.toLocaleString("en-US")}`;
console.log(`\nRSS, ${calls}`.padEnd(66) + "warm-up    after    ratio");
for (const { page, kind, name, warm, late } of rows) {
  const ratio = late / warm;
  console.log(
    `  ${name} process, ${what[kind]}, ${page}`.padEnd(66) +
      `${(warm / 1024).toFixed(1).padStart(7)} ${(late / 1024).toFixed(1).padStart(8)} MiB ${ratio.toFixed(3)}` +
      (ratio > MARK ? `  above ${MARK.toFixed(2)}` : ""),
  );
}
