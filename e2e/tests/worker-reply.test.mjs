// A device worker whose reply nests half a million levels deep (within the longest line the
// backend reads), through the simulated phone in the real window: the application refuses the line
// as it refuses any line it cannot read, takes a new worker and goes on answering.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { textShown } from "../lib/screen.mjs";
import { alive, buildShellApp, makeWorld } from "../lib/shell-app.mjs";
import { startStubs } from "../lib/stubs.mjs";
import { userSuite } from "../lib/user.mjs";

const INVALID_JSON = "The device bridge returned invalid JSON.";

let stubs;
before(async () => {
  buildShellApp();
  stubs = await startStubs();
});
after(async () => {
  await stubs?.close();
});

describe("a worker reply nested half a million deep", () => {
  const world = makeWorld();
  let run;
  userSuite(world, (launched) => (run = launched));

  test("is refused with the invalid-JSON text, and a new worker answers the next requests", async () => {
    await run.ready();
    const depth = 500_000;
    world.setScenario({ faults: [{ method: "prepare", raw_reply: "[".repeat(depth) + "]".repeat(depth) }] });
    await run.open("Devices");
    await run.press("Prepare developer services", ".status-actions");

    // The failure stays in the activity log (the status panel moves on with the next check).
    await run.open("Activity");
    const failed = ".activity-entry.is-error";
    const entry = await run.waitForText(failed, "Developer preparation failed", "the failed preparation");
    assert.match(entry, new RegExp(INVALID_JSON.replace(/\./g, "\\.")));
    await run.settled(failed);
    await textShown(run, `${failed} p`, { timeoutMs: 20_000 });
    await run.screenshot("worker-reply-nested-too-deep.png");
    assert.ok(alive(run.pid), "the application lives");

    // The worker that sent the line is gone; a new one answers the page's next checks.
    world.setScenario({});
    const [prepare] = world.simLog().filter((e) => e.event === "request" && e.method === "prepare");
    await run.open("Devices");
    await run.press("Check again");
    await waitFor(
      () =>
        world
          .simLog()
          .some((e) => e.event === "reply" && e.ok === true && e.pid !== prepare.pid && e.time_ms > prepare.time_ms),
      { timeoutMs: 30_000, what: "a new worker to answer" },
    );
    await run.waitForText(".status-actions", "Start simulation", "the prepared phone, read by the new worker");
    assert.ok(alive(run.pid), "the application lives");
  });
});
