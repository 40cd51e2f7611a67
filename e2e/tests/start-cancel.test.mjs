// Starting and cancelling from the Map page with real X input, against the simulated iPhone: a double
// click on Start, whose second click lands on the button that has just taken Start's place, and a
// cancel during the start, after which the backend reports that no location is left on the phone.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { clickOn, screenPoint, xdotool } from "../lib/screen.mjs";
import { buildShellApp, makeWorld } from "../lib/shell-app.mjs";
import { startStubs } from "../lib/stubs.mjs";
import { userSuite } from "../lib/user.mjs";

let stubs;
before(async () => {
  buildShellApp();
  stubs = await startStubs();
});
after(() => stubs?.close());

const START = ".session-actions button";
const ACTIVE = "Simulated location active";

// What the page shows of a location on the phone: the banner, its clock and the top bar's verdict.
const SHOWN = `
  return {
    banner: document.querySelector(".active-banner")?.innerText.replace(/\\s+/g, " ").trim() ?? null,
    status: document.querySelector(".topbar-status")?.innerText.trim() ?? null,
    action: document.querySelector(".session-actions button")?.innerText.trim() ?? null,
  };`;

describe("Start and cancel with real X input", () => {
  // The phone takes its time to prepare, as under load: a double click's second click finds the
  // button that replaced Start.
  const world = makeWorld({ scenario: { faults: [{ method: "prepare", delay_ms: 1_500 }] } });
  const suite = userSuite(world);

  const activityTitles = (run) =>
    run.session.eval(`return JSON.parse(localStorage.getItem("quorvane.activity.v1") ?? "[]").map((e) => e.title);`);

  test("a double click on Start fixed starts the location and does not cancel it", async () => {
    const { run } = suite;
    await run.ready();
    await run.waitForText(START, "Start fixed", "the Start button");
    await run.pressable("Start fixed", ".session-actions");
    await run.settled(START);
    // Each click as the page receives it: its count and the button it lands on.
    await run.session.eval(`
      window.__clicks = [];
      document.addEventListener("click", (event) => {
        window.__clicks.push([event.detail, event.target.closest("button")?.innerText.trim() ?? null]);
      }, true);`);
    const { x, y } = await screenPoint(run, START);
    xdotool("mousemove", "--sync", String(Math.round(x)), String(Math.round(y)), "click", "--repeat", "2", "--delay", "250", "1");

    await waitFor(async () => (await run.session.eval(`return window.__clicks.length;`)) === 2, { what: "both clicks" });
    assert.deepEqual(await run.session.eval(`return window.__clicks;`), [
      [1, "Start fixed"],
      [2, "Cancel current operation"],
    ]);
    await run.waitForText(".active-banner", ACTIVE, "the started location", 30_000);
    const titles = await activityTitles(run);
    assert.ok(titles.includes("Simulation started"), JSON.stringify(titles));
    assert.ok(!titles.includes("Operation cancelled"), JSON.stringify(titles));
    assert.equal(world.simLog().filter((e) => e.event === "request" && e.method === "start_location").length, 1);
    await run.settled(".active-banner");
    await run.shown(".active-banner");
    await run.screenshot("start-double-click-x11.png");

    // Back to no location for the next test.
    await run.press("Stop and restore", ".active-banner");
    await waitFor(async () => (await run.session.eval(SHOWN)).banner === null, { what: "the banner to leave" });
  });

  test("a cancel that restores the real location leaves no location shown", async () => {
    const { run } = suite;
    // Now the location takes its time to apply: the cancel comes while the start is on the phone's way.
    world.setScenario({ faults: [{ method: "start_location", delay_ms: 4_000 }] });
    await run.waitForText(START, "Start fixed", "the Start button");
    await run.pressable("Start fixed", ".session-actions");
    await run.settled(START);
    await clickOn(run, START);
    await run.waitForText(".topbar-status", "Applying the selected location", "the location being applied");
    await run.waitForText(START, "Cancel current operation", "the Cancel button");
    await clickOn(run, START);

    // The backend restores the real location and says no restore is required: the page shows none.
    let shown;
    await waitFor(
      async () => {
        shown = await run.session.eval(SHOWN);
        return (
          shown.action === "Start fixed" &&
          shown.banner === null &&
          !/Location may still be active|Applying/.test(shown.status ?? "Applying")
        );
      },
      { timeoutMs: 30_000, what: "the page to show no location" },
    ).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(shown)}`);
    });
    assert.equal(world.markerPresent(), false, "the backend keeps no restore marker");
    const titles = await activityTitles(run);
    assert.ok(titles.includes("Operation cancelled"), JSON.stringify(titles));
    // A later poll result does not bring it back.
    await new Promise((resolve) => setTimeout(resolve, 6_000));
    assert.deepEqual(await run.session.eval(SHOWN), shown);
    assert.equal(await run.text(".restore-button"), null, "no restore offered");
    await run.screenshot("start-cancelled-x11.png");
  });
});
