// What the user sees of the real application window, read from the X display rather than through
// the web driver: the frame rate beside a bare WebKitGTK window showing the same map, dialogs that
// enter with an animation, a page switch by a real click, and the idle status poll.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  COUNT_FRAMES,
  bareWindowFps,
  clickAt,
  colourDistance,
  cssColour,
  grabScreen,
  medianColour,
  onScreen,
  pressKey,
  saveScreen,
  screenPoint,
  shareOfColour,
  textShown,
} from "../lib/screen.mjs";
import { buildShellApp, makeWorld, sleep } from "../lib/shell-app.mjs";
import { READY_DEVICE, launchUser } from "../lib/user.mjs";
import { mapPageUrl, servePages } from "../../bench/desktop/bare-pages.mjs";

// Waits until the X display shows the panel matching `css` in its own background colour and, when
// `textCss` is given, that element's text in its own colour: a dark panel's background alone can
// match the dimmed page behind it while no panel is drawn. Answers the milliseconds from `since`
// and the screen it was seen on.
async function waitForPanelOnScreen(run, css, since, timeoutMs, textCss = null) {
  let last = "nothing yet";
  let box = null;
  let text = null;
  for (;;) {
    // The places come from the page once; from then on only the display is read.
    box ??= await onScreen(run, css);
    if (textCss) text ??= await onScreen(run, textCss);
    if (box && (text || !textCss)) {
      const elapsed = Date.now() - since;
      const screen = grabScreen();
      const seen = medianColour(screen, box);
      const expected = cssColour(box.background);
      const textShare = text ? shareOfColour(screen, text, cssColour(text.colour)) : 1;
      if (colourDistance(seen, expected) <= 12 && textShare >= 0.02) return { elapsed, screen, box, seen };
      last = `panel ${JSON.stringify(box)} shows ${seen}, its background is ${expected}; ${
        text ? `${Math.round(textShare * 100)} % of ${textCss} in its text colour ${text.colour}` : ""}`;
    }
    if (Date.now() - since > timeoutMs) {
      throw new Error(`the display did not show ${css} within ${timeoutMs} ms: ${last}`);
    }
    await sleep(20);
  }
}

// The guide's step for the simulated phone of a world without a scenario.
const PHONE_STEP = "Prepare developer connection";

// The first start's connection guide, seen on the display, then closed as a user closes it.
async function seeAndCloseGuide(run, screenshot) {
  await run.waitForLook((l) => l.guide, "the connection guide of a first start");
  const seen = await waitForPanelOnScreen(run, ".onboarding", Date.now(), 5_000, "#onboarding-step-title");
  if (screenshot) {
    // The guide moves on by itself to the step the phone is at; the picture shows where it settles.
    await run.waitForLook((l) => l.steps.join() === `${PHONE_STEP}@1`, "the guide at the phone's step alone");
    await run.settled("#onboarding-step-title");
    await waitForPanelOnScreen(run, ".onboarding", Date.now(), 5_000, "#onboarding-step-title");
    saveScreen(screenshot);
  }
  await run.closeGuideWithMouse();
  return seen;
}

before(buildShellApp);

describe("the idle application window", () => {
  const world = makeWorld();
  let run;
  let pages;
  before(async () => {
    pages = await servePages();
    run = await launchUser(world);
    await seeAndCloseGuide(run, "x-connection-guide.png");
    await run.waitForLook((l) => l.device === READY_DEVICE, "the ready phone in the top bar");
  });
  after(async () => {
    if (run) await run.close();
    pages?.server.close();
    await world.remove();
  });

  test("polls the phone every 5 s while visible and idle", async () => {
    const from = Date.now();
    await sleep(31_000);
    const discovers = world
      .simLog()
      .filter((entry) => entry.event === "request" && entry.method === "discover" && entry.time_ms >= from)
      .map((entry) => entry.time_ms);
    const gaps = discovers.slice(1).map((time, i) => time - discovers[i]);
    console.log(`discover gaps over 30 s (ms): ${gaps.join(", ")}`);
    assert.ok(discovers.length >= 6, `${discovers.length} discovers in 31 s`);
    for (const gap of gaps) assert.ok(gap >= 4_500 && gap <= 5_500, `a gap of ${gap} ms between discovers: ${gaps}`);
  });

  test("on its Map page draws at least 80 % of the frames a bare WebKitGTK window draws showing the same map", async () => {
    // The bare window shows the same map library at the size of our map on the stub tiles, under
    // WebKit's default hardware-acceleration policy and under the one we take without a GPU; the
    // bar is its better figure. It runs beside our idle window, never while ours counts.
    assert.equal(await run.session.eval(`return document.querySelector("main h1")?.innerText.trim();`), "Choose location");
    const mapSize = await run.session.eval(
      `const box = document.querySelector(".map-canvas").getBoundingClientRect();
       return { width: Math.round(box.width), height: Math.round(box.height) };`,
    );
    const ours = [];
    for (let round = 0; round < 2; round += 1) ours.push(await run.session.eval(COUNT_FRAMES, 3));
    const url = mapPageUrl(pages.origin, mapSize, 3);
    const bare = {};
    for (const policy of ["default", "never"]) bare[policy] = await bareWindowFps(3, { policy, url });
    const best = Math.max(...ours);
    const baseline = Math.max(...Object.values(bare));
    console.log(
      `frames per second: application window on its Map page ${ours.map((f) => f.toFixed(1)).join(", ")}; bare window ` +
        `showing the same map ${Object.entries(bare).map(([policy, fps]) => `${fps.toFixed(1)} (${policy} policy)`).join(", ")}`,
    );
    assert.ok(best >= 0.8 * baseline, `the application window drew ${best.toFixed(1)} fps, the bare window ${baseline.toFixed(1)}`);
  });

  test("a click on a sidebar page shows its heading on the display within 1 s", async () => {
    const pages = [
      { item: "Activity", heading: "Activity" },
      { item: "Devices", heading: "Devices" },
      { item: "Map", heading: "Choose location" },
    ];
    // Milliseconds from a real click until the heading's text colour covers part of its box on
    // the display, not only in the page; capped, so that a slow round still ends on the Map page.
    const switchTime = async ({ item, heading }) => {
      const at = await screenPoint(run, ".nav-item", { text: item });
      const clicked = Date.now();
      clickAt(at.x, at.y);
      await run.waitForLook((l) => l.heading === heading, `the ${heading} heading`);
      const shown = await textShown(run, "main h1", { timeoutMs: 20_000, share: 0.05 }).catch(() => Infinity);
      return shown - clicked;
    };
    // A shared machine can stall any one round; the switches pass when one whole round of five
    // meets the bar. The fault this guards against made every switch take seconds.
    const rounds = [];
    for (let round = 0; round < 5; round += 1) {
      const times = [];
      for (const page of pages) times.push(await switchTime(page));
      rounds.push(times);
      console.log(`page switch round ${round + 1} (ms): ${pages.map((p, i) => `${p.item} ${times[i]}`).join(", ")}`);
      if (times.every((ms) => ms <= 1_000)) return;
    }
    assert.fail(`no round of page switches within 1 s each: ${JSON.stringify(rounds)}`);
  });
});

describe("closing the window while a location is active", () => {
  const world = makeWorld();
  let run;
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("the restore dialog is on the display within 2 s of the close request", async () => {
    run = await launchUser(world);
    await seeAndCloseGuide(run);
    await run.waitForLook((l) => l.device === READY_DEVICE, "the ready phone");
    await run.startLocation();
    await run.waitForLook((l) => l.banner?.includes("Champ de Mars"), "the active banner");
    await sleep(1_000);
    console.log(`frames per second with the location active: ${(await run.session.eval(COUNT_FRAMES, 3)).toFixed(1)}`);
    const before = grabScreen();

    // A close request from the window, as the window manager's close button raises it.
    await run.session.eval(`setTimeout(() => window.close(), 0);`);
    const asked = Date.now();
    const seen = await waitForPanelOnScreen(run, ".restore-dialog", asked, 2_000);
    saveScreen("x-restore-dialog.png");
    const behind = medianColour(before, seen.box);
    console.log(`restore dialog on the display after ${seen.elapsed} ms: ${seen.seen} over ${behind} before`);
    assert.ok(seen.elapsed <= 2_000, `the restore dialog reached the display after ${seen.elapsed} ms`);
    assert.ok(colourDistance(seen.seen, behind) > 8, "the dialog's panel differs from the page behind it");

    // Escape closes it, and the very next click switches the page: nothing of the dialog is left
    // to catch it.
    pressKey("Escape");
    await run.waitForLook((l) => l.dialog === null, "the dialog to close on Escape", 2_000);
    const item = await screenPoint(run, ".nav-item", { text: "Activity" });
    const clicked = Date.now();
    clickAt(item.x, item.y);
    await run.waitForLook((l) => l.heading === "Activity", "the click after Escape to switch the page", 2_000);
    console.log(`page switch after Escape: ${Date.now() - clicked} ms`);
  });
});
