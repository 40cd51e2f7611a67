// A street route running on the Map page, as the X display shows it: a status every second moves
// the current position, and the route line stays drawn while it does.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { loopPlan } from "../lib/loop-route.mjs";
import { grabScreen, onScreen, shareOfColour } from "../lib/screen.mjs";
import { START_REQUEST, buildShellApp, makeWorld, sleep } from "../lib/shell-app.mjs";
import { startStubs } from "../lib/stubs.mjs";
import { userSuite } from "../lib/user.mjs";

let stubs;
before(async () => {
  buildShellApp();
  stubs = await startStubs();
});
after(() => stubs?.close());

// The route line's colour on the map.
const ROUTE_COLOUR = [0x00, 0xcf, 0xe8];

describe("a street route running on the Map page", () => {
  const world = makeWorld();
  const suite = userSuite(world);

  test("moves the current position each second and keeps the route line drawn", async () => {
    const { run } = suite;
    await run.ready();
    // A loop around the Map page's default location, which the map shows.
    const plan = loopPlan({ center: { latitude: 42.3916389, longitude: 1.8135278 }, radius: 9_500 });
    await run.startLocation({
      ...START_REQUEST,
      config: { ...START_REQUEST.config, mode: "kovRoute", intervalSeconds: 1, speedMetersPerSecond: 13.9, kovRoute: plan },
    });
    await run.waitForText(".active-session", "Kov route", "the running route's details");
    await run.settled(".map-canvas");
    await waitFor(
      () => run.session.eval(`return Boolean(document.querySelector('.map-canvas[data-map-idle="true"] .map-current-position'));`),
      { timeoutMs: 30_000, what: "the map with the current position" },
    );
    const map = await onScreen(run, ".map-canvas");
    const position = () => run.text(".active-session");
    const line = () => shareOfColour(grabScreen(), map, ROUTE_COLOUR, 30);
    await waitFor(() => line() > 0.002, { timeoutMs: 10_000, what: "the route line on the display" }).catch(() => undefined);

    const seen = [];
    for (let i = 0; i < 4; i += 1) {
      seen.push({ position: await position(), line: line() });
      await sleep(1_500);
    }
    await run.screenshot("street-route-running.png");
    assert.equal(new Set(seen.map((s) => s.position)).size, seen.length, `the position moved: ${JSON.stringify(seen)}`);
    // The loop's 60 km of line, 3 px wide, cover some thousandths of the map.
    for (const { line: share } of seen) assert.ok(share > 0.002, `the route line is drawn: ${JSON.stringify(seen)}`);
    assert.equal(await run.session.eval(`return document.querySelectorAll(".map-current-position").length;`), 1);
  });
});
