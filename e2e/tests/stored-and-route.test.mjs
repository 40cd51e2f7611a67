// What the interface reads back and what it says of the phones, in the real window with the simulated
// iPhone: stored records of the wrong shape across a restart, a stray map click (real X input) after a
// street route was calculated, Delete all over a dozen stored keys, a locked phone and two phones.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { buildShellApp, makeWorld, sleep } from "../lib/shell-app.mjs";
import { clickOn } from "../lib/screen.mjs";
import { startStubs } from "../lib/stubs.mjs";
import { READY_DEVICE, launchUser, userSuite } from "../lib/user.mjs";

let stubs;
before(async () => {
  buildShellApp();
  stubs = await startStubs();
});
after(() => stubs?.close());

describe("stored records of the wrong shape", () => {
  const world = makeWorld();
  let run;
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("are dropped at the next start, and the window shows with what was sound", async () => {
    run = await launchUser(world);
    await run.ready();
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

    run = await launchUser(world);
    assert.equal(
      await run.session.eval(`return localStorage.getItem("quorvane.recents.v1");`),
      "[{}]",
      "the restart kept the stored records",
    );
    await run.waitForText(".topbar-device", (t) => t === READY_DEVICE, "the frame and the ready phone");
    await run.waitForText(".inspector-hero h2", (t) => t.length > 0, "the selected location");
    await run.shown(".location-inspector", { drawn: true });
    assert.equal(await run.text(".location-library"), null, "no recent from an empty record");
    await run.open("Favorites");
    await run.waitForText(".page-stage", "Sound favourite", "the sound favourite");
    assert.equal(await run.session.eval(`return document.querySelectorAll(".location-card").length;`), 1);
    await run.open("Activity");
    await run.open("Map");
    await run.waitForText(".inspector-hero h2", (t) => t.length > 0, "the map page again");
    await run.shown(".location-inspector", { drawn: true });
    await run.screenshot("stored-records-after-restart.png");
  });
});

describe("a stray map click after a street route was calculated", () => {
  const world = makeWorld();
  const suite = userSuite(world);

  test("moves only the target: the route keeps its start and stays calculated", async () => {
    const { run } = suite;
    await run.ready();
    await run.click('.mode-selector button[aria-pressed="false"]:nth-child(4)');
    await run.waitForText(".kov-route-builder", "Route builder", "the route builder");
    await run.settled(".map-canvas"); // the panel changed its width
    await clickOn(run, ".map-canvas", { dx: 260, dy: 190 });
    await run.waitForText('button[aria-label="Choose destination on map"]', "Selected on map", "the destination");
    await run.click(".calculate-route");
    await run.waitForText(".calculate-route", "Recalculate", "the calculated route");
    const start = await run.text('button[aria-label="Choose start on map"]');
    const destination = await run.text('button[aria-label="Choose destination on map"]');

    await clickOn(run, ".map-canvas", { dx: 340, dy: 260 });
    await run.waitForText(".inspector-hero h2", "Selected on map", "the stray click's target");
    await sleep(1_000);
    assert.equal(await run.text('button[aria-label="Choose start on map"]'), start);
    assert.equal(await run.text('button[aria-label="Choose destination on map"]'), destination);
    assert.equal(await run.text(".calculate-route"), "Recalculate route");
    assert.notEqual(await run.text(".route-summary"), null, "the route is still calculated");
    await run.screenshot("stray-click-after-route.png");
  });
});

describe("Delete all", () => {
  const suite = userSuite(makeWorld());

  test("removes every interface key of a dozen and more, round after round, and leaves other keys", async () => {
    const { run } = suite;
    await run.ready();
    await run.open("Settings");
    const place = { latitude: 41.3874, longitude: 2.1686, label: "Barcelona" };
    const settings = {
      "quorvane.favorites.v1": JSON.stringify([{ ...place, id: "f1", createdAt: "2024-05-01T10:00:00.000Z" }]),
      "quorvane.recents.v1": JSON.stringify([{ ...place, id: "r1", usedAt: "2024-05-01T10:00:00.000Z" }]),
      "quorvane.activity.v1": JSON.stringify([{ level: "info", title: "Seen", detail: "", id: "a1", timestamp: "2024-05-01T10:00:00.000Z" }]),
      "quorvane.theme.v1": "dark",
      "quorvane.onboarding.v1": "complete",
      "quorvane.timeout-profile.v1": "standard",
      "quorvane.selected-location.v1": JSON.stringify(place),
      "quorvane.default-location.v1": JSON.stringify(place),
      "quorvane.default-simulation-mode.v1": "fixed",
      "quorvane.map-provider.v1": "fallback",
      "quorvane.kov-route-plan.v1": "{}",
    };
    const cached = { createdAt: Date.now(), value: null };
    // Address-lookup cache entries beside the settings: sets of sizes at which the web view's own
    // key order changes while keys go.
    const lookups = [
      Array.from({ length: 8 }, (_, i) => `quorvane.geocode.search:place ${i}`),
      Array.from({ length: 11 }, (_, i) => `quorvane.geocode.reverse:41.${3874 + i},2.1686`),
      Array.from({ length: 9 }, (_, i) => `quorvane.geocode.search:place ${i}`),
      Array.from({ length: 10 }, (_, i) => `quorvane.geocode.search:place ${i}`),
    ];
    for (const [round, keys] of lookups.entries()) {
      const seeded = { ...settings, "elsewhere.kept": "kept" };
      for (const key of keys) seeded[key] = JSON.stringify(cached);
      await run.session.eval(`for (const [key, value] of Object.entries(args[0])) localStorage.setItem(key, value);`, seeded);
      await run.click(".privacy-actions button.is-danger");
      await run.waitForText(".confirm-dialog h2", "Delete history, favorites, logs", `the confirmation, round ${round + 1}`);
      await run.press("Delete", ".confirm-dialog");
      await waitFor(() => run.session.eval(`return document.querySelector(".confirm-dialog") === null;`), {
        what: `the confirmation to close, round ${round + 1}`,
      });
      const left = await run.session.eval(
        `return Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i)).sort();`,
      );
      assert.deepEqual(left, ["elsewhere.kept"], `round ${round + 1} (${Object.keys(seeded).length} keys): what Delete all left`);
    }
  });
});

describe("what the page says of the phones", () => {
  const world = makeWorld({ scenario: { phones: [{ locked: true }] } });
  let run;
  before(async () => {
    run = await launchUser(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("a locked phone's provisional facts read as unknown; two phones are named as such", async () => {
    await run.closeGuide();
    await run.open("Devices");
    const facts = await run.waitForText(".device-facts", "Lock state Locked", "the locked phone's facts");
    assert.match(facts, /iOS Checking\u2026/);
    assert.match(facts, /Pairing Unknown/);
    assert.match(facts, /Trust Unknown/);
    assert.match(facts, /Developer Mode Unknown/);
    assert.doesNotMatch(facts, /Not paired|Required|Not known/);

    // Two phones at start: the backend chooses neither.
    await run.close();
    world.setScenario({ phones: [{}, { udid: "00008110-00ABCDEF12345678", name: "Second iPhone" }] });
    run = await launchUser(world);
    await run.open("Devices");
    await run.waitForText(".device-card h2", "More than one iPhone connected", "the card naming two phones");
    assert.equal(await run.text(".topbar-device"), "More than one iPhone connected");
  });
});
