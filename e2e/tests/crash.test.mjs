// The real application killed outright (SIGKILL) at a few moments of a start and a stop, with a
// worker that ignores the end of its input and SIGTERM and leaves a grandchild in its group: no
// process of the worker's group may outlive the application by 2 s, the phone may hold a location
// only while the recovery marker exists, and the next launch shows restore-required and clears both.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { START_REQUEST, alive, buildShellApp, launchShell, makeWorld, sleep } from "../lib/shell-app.mjs";

// The living processes (zombies left out) of these process groups.
function membersOf(groups) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    const [state, , pgid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (state !== "Z" && state !== "X" && groups.has(Number(pgid))) found.push(Number(name));
  }
  return found;
}

function workerGroups(world) {
  const groups = new Set();
  for (const entry of world.simLog()) {
    if (entry.event === "start") groups.add(entry.pgid);
    if (entry.event === "grandchild") groups.add(entry.child_pgid);
  }
  return groups;
}

function phoneLocation(world) {
  try {
    const [phone] = Object.values(world.simState().phones);
    return phone.location ?? null;
  } catch {
    return null;
  }
}

// A small fixed-seed generator, so that a failure names the moments it used.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

before(buildShellApp);

describe("the application killed outright", () => {
  const seed = Number(process.env.QUORVANE_CRASH_SEED || 1216);
  const next = random(seed);
  const world = makeWorld({ scenario: { process: { spawn_grandchild: true, ignore_eof: true, ignore_sigterm: true } } });
  after(() => world.remove());

  const moments = [
    { name: "while a start runs", during: "start_simulation" },
    { name: "with a location on the phone", during: null },
    { name: "while a stop runs", during: "stop_simulation" },
  ];
  for (const moment of moments) {
    test(`${moment.name} leaves no process and no unmarked location (seed ${seed})`, async (t) => {
      const run = await launchShell(world);
      let killed = false;
      try {
        for (const command of ["refresh_device", "prepare_device"]) {
          const result = await run.invoke(command);
          assert.ok(result.ok, `${command}: ${result.reason}`);
        }
        if (moment.during !== "start_simulation") {
          const started = await run.invoke("start_simulation", { request: START_REQUEST });
          assert.ok(started.ok, started.reason);
        }
        const delay = Math.floor(next() * 40);
        t.diagnostic(`kill ${delay} ms into ${moment.during ?? "an active simulation"}`);
        if (moment.during) {
          const args = moment.during === "start_simulation" ? { request: START_REQUEST } : {};
          run.session.run(`window.__QUORVANE_SHELL__.invoke(args[0], args[1]); return null;`, moment.during, args).catch(() => {});
          await sleep(delay);
        }
        const groups = workerGroups(world);
        assert.ok(groups.size > 0, "a worker ran");
        process.kill(run.pid, "SIGKILL");
        killed = true;
        await waitFor(() => !alive(run.pid), { timeoutMs: 5_000, what: "the application to die" });
        const died = Date.now();
        await waitFor(() => membersOf(workerGroups(world)).length === 0, {
          timeoutMs: 2_000,
          what: `the worker's group to end (left: ${membersOf(workerGroups(world)).join(", ")})`,
        }).catch((error) => {
          for (const pid of membersOf(workerGroups(world))) process.kill(pid, "SIGKILL");
          throw error;
        });
        t.diagnostic(`worker group gone ${Date.now() - died} ms after the kill`);
        assert.ok(!(phoneLocation(world) && !world.markerPresent()), "a location on the phone without the marker");
      } finally {
        await run.session.delete().catch(() => {});
        await run.driver.stop();
        if (!killed && alive(run.pid)) process.kill(run.pid, "SIGKILL");
      }

      // The next launch: restore-required while the marker exists, and Stop clears both.
      const marker = world.markerPresent();
      const again = await launchShell(world);
      try {
        const refreshed = await again.invoke("refresh_device");
        assert.ok(refreshed.ok, refreshed.reason);
        assert.equal(refreshed.value.restoreRequired, marker);
        const stopped = await again.invoke("stop_simulation");
        assert.ok(stopped.ok, stopped.reason);
        assert.equal(world.markerPresent(), false, "Stop removes the marker");
        assert.equal(phoneLocation(world), null, "Stop restores the phone");
      } finally {
        await again.close();
      }
    });
  }
});
