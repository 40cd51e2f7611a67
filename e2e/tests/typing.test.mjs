// Typing into the real window with real X key presses, then clicking at once: every key reaches the
// field, in order, before the click, however slowly the page paints (the Map page with a micro
// route running is the slowest it gets).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { START_REQUEST, buildShellApp, makeWorld } from "../lib/shell-app.mjs";
import { searchesSince, showPage, typeThenClick } from "../lib/typing.mjs";
import { launchUser } from "../lib/user.mjs";

const COORDINATES = "41.3874, 2.1686";

before(buildShellApp);

describe("typing, then a click at once", () => {
  const world = makeWorld();
  let run;
  before(async () => {
    run = await launchUser(world);
    await run.closeGuideWithMouse();
    const { config } = START_REQUEST;
    await run.startLocation({ ...START_REQUEST, config: { ...config, mode: "microRoute", radiusMeters: 5 } });
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  const cases = [
    // The Search button, clicked as soon as the last key is typed, looks up the whole text.
    { page: "Map", heading: "Choose location", field: "#location-search", click: '.search-box button[type="submit"]' },
    { page: "Favorites", heading: "Favorites", field: 'input[placeholder="Search favorites or coordinates"]', click: "main h1" },
  ];
  for (const { page, heading, field, click } of cases) {
    test(`on the ${page} page every key reaches the field before the click`, async () => {
      await showPage(run, page, heading);
      // A few rounds: the fault this guards against showed on most tries, not on every one.
      for (let round = 1; round <= 3; round += 1) {
        const seen = await typeThenClick(run, field, COORDINATES, { clickCss: click });
        const lastKey = seen.keys.at(-1);
        console.log(
          `${page} round ${round}: keys over ${Math.round(lastKey - seen.keys[0])} ms, click ${Math.round(seen.press - lastKey)} ms ` +
            `after the last key, ${Math.round(Math.max(lastKey, seen.press) - seen.started)} ms in all`,
        );
        assert.equal(seen.value, COORDINATES, `round ${round}: the field after typing and a click`);
        assert.ok(seen.press >= lastKey, `round ${round}: the click reached the page ${Math.round(lastKey - seen.press)} ms before the last key`);
        if (page !== "Map") continue;
        // The Search button looked the whole text up, and nothing shorter (later rounds find it
        // in the page's cache).
        await waitFor(() => run.session.eval(`return !document.querySelector('.search-box [aria-label="Searching"]');`), {
          timeoutMs: 10_000,
          what: "the search to end",
        });
        const searches = (await searchesSince(run)).map((address) => new URL(address).searchParams.get("q"));
        console.log(`searches: ${JSON.stringify(searches)}`);
        assert.deepEqual(searches, round === 1 ? [COORDINATES] : [], `round ${round}: the address searches made`);
      }
    });
  }
});
