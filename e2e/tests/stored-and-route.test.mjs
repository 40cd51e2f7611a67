// What the interface reads back and what it says of the phones, in the real window with the simulated
// iPhone: stored records of the wrong shape across a restart, a stray map click (real X input) after a
// street route was calculated, a locked phone and two phones.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { buildShellApp, launchShell, makeWorld, sleep } from "../lib/shell-app.mjs";
import { clickAt, cssColour, grabScreen, shareOfColour, windowOf } from "../lib/screen.mjs";
import { startStubs } from "../lib/stubs.mjs";

const READY_DEVICE = "Quorvane Test iPhone iOS 17.4";

let stubs;
before(async () => {
  buildShellApp();
  stubs = await startStubs();
});
after(() => stubs?.close());

async function launch(world) {
  const run = await launchShell(world);
  const { session } = run;
  return Object.assign(run, {
    text(css) {
      return session.eval(
        `return document.querySelector(args[0])?.innerText.replace(/\\s+/g, " ").trim() ?? null;`,
        css,
      );
    },
    async waitForText(css, check, what, timeoutMs = 20_000) {
      let last = null;
      try {
        await waitFor(
          async () => {
            last = await run.text(css);
            return last !== null && (typeof check === "string" ? last.includes(check) : check(last));
          },
          { timeoutMs, what },
        );
      } catch (error) {
        throw new Error(`${error.message}; last text of ${css}: ${JSON.stringify(last)}\n${world.appLog()}`);
      }
      return last;
    },
    /** A click through the driver, retried while the element still enters. */
    async click(css) {
      for (let attempt = 0; ; attempt += 1) {
        try {
          return await session.click(css);
        } catch (error) {
          if (attempt > 100) throw new Error(`${css}: ${error.message}`);
          await sleep(200);
        }
      }
    },
    async open(page) {
      await run.click(`.sidebar button[aria-label="${page}"]`);
      await waitFor(
        () =>
          session.eval(
            `return document.querySelectorAll(".page-stage").length === 1 &&
               document.querySelector(".sidebar [aria-current=page]")?.getAttribute("aria-label") === args[0];`,
            page,
          ),
        { what: `the ${page} page` },
      );
    },
    async closeGuide() {
      await waitFor(
        async () => {
          if ((await run.text(".onboarding")) === null) return true;
          await session.click('button[aria-label="Close connection guide"]').catch(() => undefined);
          await sleep(1_000);
          return false;
        },
        { timeoutMs: 30_000, what: "the guide to close" },
      );
    },
    /** Waits until the X display shows more than the page's background where an element lies. */
    async waitForShown(css, what) {
      const [box, background] = await session.eval(
        `const r = document.querySelector(args[0]).getBoundingClientRect();
         return [[r.left, r.top, r.width, r.height], getComputedStyle(document.body).backgroundColor];`,
        css,
      );
      const window = windowOf(run.pid);
      const rect = { x: window.x + box[0], y: window.y + box[1], width: box[2], height: box[3] };
      let share = 1;
      await waitFor(
        () => {
          share = shareOfColour(grabScreen(), rect, cssColour(background), 6);
          return share < 0.9;
        },
        { timeoutMs: 20_000, what: `${what} on the X display (background share ${share})` },
      );
    },
    /** A real left click of the X server at (dx, dy) CSS pixels from an element's top-left corner. */
    async mouseClick(css, dx, dy) {
      const box = await session.eval(
        `const r = document.querySelector(args[0]).getBoundingClientRect(); return [r.left, r.top];`,
        css,
      );
      const window = windowOf(run.pid);
      clickAt(window.x + box[0] + dx, window.y + box[1] + dy);
    },
  });
}

describe("stored records of the wrong shape", () => {
  const world = makeWorld();
  let run;
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("are dropped at the next start, and the window shows with what was sound", async () => {
    run = await launch(world);
    await run.closeGuide();
    await run.waitForText(".topbar-device", (t) => t === READY_DEVICE, "the ready phone");
    const good = { latitude: 41.4036, longitude: 2.1744, label: "Sound favourite", id: "f1", createdAt: "2024-05-01T10:00:00.000Z" };
    const stored = {
      "quorvane.recents.v1": JSON.stringify([{}]),
      "quorvane.favorites.v1": JSON.stringify([{}, { ...good, id: "f0", latitude: "41" }, good]),
      "quorvane.activity.v1": JSON.stringify([{ level: "info" }]),
      "quorvane.selected-location.v1": JSON.stringify({ latitude: 95, longitude: 0, label: "Off the globe" }),
      "quorvane.kov-route-plan.v1": JSON.stringify({ profile: "walking", stops: [{}, {}], path: [], totalDistanceMeters: 1 }),
    };
    await run.session.eval(`for (const [key, value] of Object.entries(args[0])) localStorage.setItem(key, value);`, stored);
    // The web view writes its storage to disk shortly after a change.
    await sleep(2_000);
    await run.close();

    run = await launch(world);
    assert.equal(
      await run.session.eval(`return localStorage.getItem("quorvane.recents.v1");`),
      "[{}]",
      "the restart kept the stored records",
    );
    await run.waitForText(".topbar-device", (t) => t === READY_DEVICE, "the frame and the ready phone");
    await run.waitForText(".inspector-hero h2", (t) => t.length > 0, "the selected location");
    await run.waitForShown(".location-inspector", "the selected location's panel at start");
    assert.equal(await run.text(".location-library"), null, "no recent from an empty record");
    await run.open("Favorites");
    await run.waitForText(".page-stage", "Sound favourite", "the sound favourite");
    assert.equal(await run.session.eval(`return document.querySelectorAll(".location-card").length;`), 1);
    await run.open("Activity");
    await run.open("Map");
    await run.waitForText(".inspector-hero h2", (t) => t.length > 0, "the map page again");
    await run.waitForShown(".location-inspector", "the selected location's panel");
    await run.screenshot("stored-records-after-restart.png");
  });
});

describe("a stray map click after a street route was calculated", () => {
  const world = makeWorld();
  let run;
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("moves only the target: the route keeps its start and stays calculated", async () => {
    await run.closeGuide();
    await run.waitForText(".topbar-device", (t) => t === READY_DEVICE, "the ready phone");
    await run.click('.mode-selector button[aria-pressed="false"]:nth-child(4)');
    await run.waitForText(".kov-route-builder", "Route builder", "the route builder");
    await sleep(1_000); // the map settles after the panel changed its width
    await run.mouseClick(".map-canvas", 260, 190);
    await run.waitForText('button[aria-label="Choose destination on map"]', "Selected on map", "the destination");
    await run.click(".calculate-route");
    await run.waitForText(".calculate-route", "Recalculate", "the calculated route");
    const start = await run.text('button[aria-label="Choose start on map"]');
    const destination = await run.text('button[aria-label="Choose destination on map"]');

    await run.mouseClick(".map-canvas", 340, 260);
    await run.waitForText(".inspector-hero h2", "Selected on map", "the stray click's target");
    await sleep(1_000);
    assert.equal(await run.text('button[aria-label="Choose start on map"]'), start);
    assert.equal(await run.text('button[aria-label="Choose destination on map"]'), destination);
    assert.equal(await run.text(".calculate-route"), "Recalculate route");
    assert.notEqual(await run.text(".route-summary"), null, "the route is still calculated");
    await run.screenshot("stray-click-after-route.png");
  });
});

describe("what the page says of the phones", () => {
  const world = makeWorld({ scenario: { phones: [{ locked: true }] } });
  let run;
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("a locked phone's unread facts are not known until it is unlocked; two phones are named as such", async () => {
    await run.closeGuide();
    await run.open("Devices");
    const facts = await run.waitForText(".device-facts", "Lock state Locked", "the locked phone's facts");
    assert.match(facts, /Pairing Not known until unlocked/);
    assert.match(facts, /Trust Not known until unlocked/);
    assert.doesNotMatch(facts, /Not paired|Required/);

    // Two phones at start: the backend chooses neither.
    await run.close();
    world.setScenario({ phones: [{}, { udid: "00008110-00ABCDEF12345678", name: "Second iPhone" }] });
    run = await launch(world);
    await run.open("Devices");
    await run.waitForText(".device-card h2", "More than one iPhone connected", "the card naming two phones");
    assert.equal(await run.text(".topbar-device"), "More than one iPhone connected");
  });
});
