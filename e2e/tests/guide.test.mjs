// The connection guide and the frame around it in the real window, with the simulated iPhone: the
// guide follows the phone on a first start and leaves no step behind, a page switch right after
// start lands, the frame takes clicks the moment the guide closes, an idle page is left alone, and
// each look (with and without hardware acceleration) draws its decorations: the guide's travelling
// packet and the Map page's with a location active.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { clickAt, clickOn, saveScreen, screenPoint, textShown } from "../lib/screen.mjs";
import { buildShellApp, makeWorld, sleep } from "../lib/shell-app.mjs";
import { READY_DEVICE, launchUser, userSuite } from "../lib/user.mjs";

// In the page: a DOM change as "type element.class attribute".
const DESCRIBE_MUTATION = `
  const describe = (r) => {
    const target = r.target.nodeType === 1 ? r.target : r.target.parentElement;
    const classes = target?.getAttribute("class")?.split(/\\s+/).join(".") ?? "";
    return r.type + " " + (target?.localName ?? "?") + (classes ? "." + classes : "") + " " + (r.attributeName ?? "");
  };`;

before(buildShellApp);

describe("the connection guide on first starts", () => {
  // Where the simulated phone stops, and the guide's step for it.
  const phones = [
    { scenario: { phones: [{ locked: true }] }, title: "Unlock and trust" },
    { scenario: { phones: [{ developer_mode: false }] }, title: "Enable Developer Mode" },
    { scenario: {}, title: "Prepare developer connection" },
    { scenario: { phones: [{ developer_image_mounted: true }] }, title: "Ready to choose a location" },
  ];

  test("moves from its first step to the phone's and shows that step alone, start after start", async () => {
    // The step before leaves as the phone's enters; it once stayed on the page, at full opacity,
    // in some first starts.
    for (const round of [1, 2]) {
      for (const { scenario, title } of phones) {
        const world = makeWorld({ scenario });
        const run = await launchUser(world);
        try {
          await run.waitForLook((l) => l.steps.length === 1 && l.steps[0] === `${title}@1`, `the guide at "${title}" alone`);
          await sleep(1_000);
          const settled = await run.look();
          assert.deepEqual(settled.steps, [`${title}@1`], `round ${round}: ${JSON.stringify(scenario)}`);
          await textShown(run, "#onboarding-step-title");
          if (round === 1) saveScreen(`x-guide-${title.toLowerCase().replaceAll(" ", "-")}.png`);
        } finally {
          await run.close();
          await world.remove();
        }
      }
    }
  });

  test("its picture comes to rest, and the page answers a click at once while it is open", async () => {
    const world = makeWorld({ scenario: {} });
    const run = await launchUser(world);
    try {
      await run.waitForLook((l) => l.steps[0] === "Prepare developer connection@1", "the guide at the phone's step");
      // The picture's loops play a few times after a step change; then nothing on the page moves.
      // An attribute written again with the value it holds (the animation library does so when the
      // page renders the picture again, after a phone check, say) moves nothing.
      await sleep(7_000);
      const moving = await run.session.eval(`
        ${DESCRIBE_MUTATION}
        const guide = document.querySelector(".onboarding");
        const changes = [];
        const observer = new MutationObserver((records) => {
          records.forEach((r, i) => {
            if (r.type === "attributes") {
              const later = records.slice(i + 1).find((n) => n.target === r.target && n.attributeName === r.attributeName);
              const after = later ? later.oldValue : r.target.getAttribute(r.attributeName);
              if (after === r.oldValue) return;
            }
            changes.push(describe(r));
          });
        });
        observer.observe(guide, { subtree: true, attributes: true, attributeOldValue: true, childList: true, characterData: true });
        await new Promise((resolve) => setTimeout(resolve, 2_000));
        observer.disconnect();
        const endless = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations === Infinity);
        return { changes, endless: endless.map((a) => a.animationName ?? a.constructor.name) };`);
      assert.deepEqual(moving, { changes: [], endless: [] }, "the guide's picture still moves");
      // And the page answers at once: a real click on a disclosure shows its text on the display.
      const why = await screenPoint(run, ".onboarding-details button");
      const clicked = Date.now();
      clickAt(why.x, why.y);
      await run.present(".onboarding-details p", 2_000);
      await textShown(run, ".onboarding-details p", { timeoutMs: 2_000 });
      console.log(`disclosure on the display ${Date.now() - clicked} ms after the click`);
    } finally {
      await run.close();
      await world.remove();
    }
  });
});

describe("the frame right after start and right after the guide", () => {
  const world = makeWorld({ scenario: {} });
  after(async () => world.remove());

  test("a real click on a page right after the guide starts to close switches the page", async () => {
    const run = await launchUser(world);
    try {
      await run.waitForLook((l) => l.steps[0] === "Prepare developer connection@1", "the guide at the phone's step");
      await textShown(run, "#onboarding-step-title");
      const close = await screenPoint(run, 'button[aria-label="Close connection guide"]');
      const devices = await screenPoint(run, ".nav-item", { text: "Devices" });
      clickAt(close.x, close.y);
      clickAt(devices.x, devices.y);
      // The frame used to stay inert until the guide's exit animation ended, and the click was lost.
      await run.waitForLook((l) => !l.guide && l.heading === "Devices" && l.stages === 1, "the Devices page", 5_000);
    } finally {
      await run.close();
    }
  });

  test("a page switched to right after start appears, start after start", async () => {
    // The guide was closed for good above, so these starts open on the Map page.
    for (let round = 1; round <= 3; round += 1) {
      const run = await launchUser(world);
      try {
        await run.present(".nav-item");
        await clickOn(run, ".nav-item", { text: "Devices" });
        // A page that began to leave before the animation features arrived stayed on the page for good.
        await run.waitForLook((l) => l.heading === "Devices" && l.stages === 1, `round ${round}: the Devices page alone`);
        await textShown(run, "main h1");
      } finally {
        await run.close();
      }
    }
  });

  test("an idle Map page with a ready phone is left alone while the phone is polled", async () => {
    const run = await launchUser(world);
    try {
      await run.waitForLook((l) => l.device === READY_DEVICE && l.stages === 1, "the ready phone on the Map page");
      await sleep(3_000); // the map's start-up
      const changes = await run.session.eval(`
        ${DESCRIBE_MUTATION}
        const seen = [];
        const observer = new MutationObserver((records) => {
          for (const r of records) seen.push({ at: performance.now(), change: describe(r) });
        });
        observer.observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });
        await new Promise((resolve) => setTimeout(resolve, 15_000));
        observer.disconnect();
        return seen;`);
      const polls = world
        .simLog()
        .filter((entry) => entry.event === "request" && entry.method === "discover").length;
      // Changes less than a second apart are one update of the page. The time of the last check moves
      // once a minute, which may fall in the window; a poll every 5 s that re-renders makes three.
      const updates = changes.filter((c, i) => i === 0 || c.at - changes[i - 1].at > 1_000);
      const list = changes.map((c) => `${Math.round(c.at)} ${c.change}`).join("; ");
      console.log(`DOM changes over 15 s idle: ${changes.length} in ${updates.length} updates (${polls} discovers in all): ${list}`);
      assert.ok(updates.length <= 1, `the idle page changed in ${updates.length} updates: ${list}`);
    } finally {
      await run.close();
    }
  });
});

// The Map page's decorations in one look: the frame's shadow, the canvas's colour filter, the
// vignette, the blur behind the map's controls, and every endless animation that runs.
const MAP_DECORATIONS = `
  const style = (css, property) => {
    const element = document.querySelector(css);
    return element ? getComputedStyle(element)[property] : "absent";
  };
  const blur = (element) => getComputedStyle(element).backdropFilter || getComputedStyle(element).webkitBackdropFilter || "none";
  // An element by the class that names its part (its state classes vary with the moment).
  const PARTS = [".map-center-button", ".map-status-button", ".maplibregl-ctrl-group", ".maplibregl-ctrl-attrib",
    ".status-dot", ".active-beacon", ".map-pin-ring"];
  const name = (element) => PARTS.find((part) => element.matches(part)) ?? "." + element.getAttribute("class").trim().split(/\\s+/).join(".");
  return {
    rendering: document.documentElement.dataset.rendering,
    frameShadow: style(".map-canvas-wrap", "boxShadow") !== "none",
    canvasFilter: style(".map-canvas .maplibregl-canvas", "filter"),
    vignette: style(".map-vignette", "display") + " " + style(".map-vignette", "boxShadow"),
    blurred: [...document.querySelectorAll(".map-page *")].filter((e) => blur(e) !== "none").map((e) => name(e) + " " + blur(e)).sort(),
    endless: document.getAnimations()
      .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations === Infinity)
      .map((a) => (a.animationName ?? "script") + " on " + name(a.effect.target) + (a.effect.pseudoElement ?? ""))
      .sort(),
    simulating: document.querySelector(".status-dot.is-simulating") !== null,
  };`;

// What each look draws on the Map page with a location active. Without a GPU each frame of an
// endless pulse, and each blur, shadow and filter over the map's canvas, is painted on the page's
// main thread: that look draws them still or not at all.
const MAP_LOOKS = {
  accelerated: {
    rendering: "accelerated",
    frameShadow: true,
    canvasFilter: "saturate(0.9) contrast(1.03)",
    vignette: "block rgba(16, 17, 20, 0.09) 0px 0px 50px 0px inset",
    blurred: [
      ".map-center-button blur(18px)",
      ".map-status-button blur(18px)",
      ".maplibregl-ctrl-attrib blur(18px)",
      ".maplibregl-ctrl-group blur(18px)",
    ],
    endless: ["beacon-pulse on .active-beacon::after", "map-pin-pulse on .map-pin-ring", "status-pulse on .status-dot"],
    simulating: true,
  },
  software: {
    rendering: "software",
    frameShadow: false,
    canvasFilter: "none",
    vignette: "none rgba(16, 17, 20, 0.09) 0px 0px 50px 0px inset",
    blurred: [],
    endless: [],
    simulating: true,
  },
};

// Each look, with and without the system's reduced motion (the endless motions then stop in both).
const LOOKS = [
  { rendering: "accelerated", reducedMotion: false },
  { rendering: "software", reducedMotion: false },
  { rendering: "accelerated", reducedMotion: true },
  { rendering: "software", reducedMotion: true },
];

for (const { rendering, reducedMotion } of LOOKS) {
  const named = `${rendering}${reducedMotion ? ", reduced motion" : ""}`;
  // The packet travels its path again and again: without end, or a few rounds without a GPU, or once.
  const endless = rendering === "accelerated" && !reducedMotion;

  describe(`the guide and the Map page, rendering ${named}`, () => {
    const suite = userSuite(makeWorld({ scenario: {}, rendering, reducedMotion }));

    test(`the guide's packet travels its path after each step change${endless ? ", without end" : ", and rests"}`, async () => {
      const { run } = suite;
      // The step before leaves as the phone's enters, in every look.
      await run.waitForLook((l) => l.steps.length === 1 && l.steps[0] === "Prepare developer connection@1", "the guide at the phone's step alone");
      await sleep(1_000);
      assert.deepEqual((await run.look()).steps, ["Prepare developer connection@1"]);
      await textShown(run, "#onboarding-step-title");
      if (!reducedMotion) saveScreen(`x-look-${rendering}-guide.png`);
      // A step change of the user's own, then where the packet is drawn, sampled for 9 s.
      await run.session.click('button[aria-label="Go to step 1: Connect your iPhone"]');
      const seen = await run.session.eval(`
        const samples = [];
        const started = performance.now();
        while (performance.now() - started < 9_000) {
          const packet = getComputedStyle(document.querySelector(".setup-packet"));
          samples.push({ at: performance.now() - started, distance: parseFloat(packet.offsetDistance), opacity: Number(packet.opacity) });
          await new Promise((resolve) => setTimeout(resolve, 150));
        }
        return {
          samples,
          layerBlur: getComputedStyle(document.querySelector(".onboarding-layer")).backdropFilter,
          reducedMotion: matchMedia("(prefers-reduced-motion: reduce)").matches,
        };`);
      assert.equal(seen.reducedMotion, reducedMotion, "the system's reduced motion as the page sees it");
      const travelling = (from, to) => {
        const inside = seen.samples.filter((s) => s.at >= from && s.at < to);
        // Samples come late on a loaded machine: two places, one of them on the way, drawn.
        return new Set(inside.map((s) => s.distance)).size >= 2 && inside.some((s) => s.distance > 0 && s.distance < 100 && s.opacity > 0);
      };
      const list = seen.samples.map((s) => `${Math.round(s.at)}:${s.distance}%/${s.opacity.toFixed(2)}`).join(" ");
      if (!reducedMotion) assert.ok(travelling(0, 2_500), `the packet did not travel after the step change: ${list}`);
      // A round is 2.05 s: three end before 6.2 s, one (reduced motion) before 2.1 s.
      assert.equal(travelling(reducedMotion ? 3_000 : 7_000, 9_000), endless, `the packet later on: ${list}`);
      assert.equal(seen.layerBlur, rendering === "accelerated" ? "blur(9px)" : "none");
    });

    test("the Map page with a location active draws the decorations of its look", async () => {
      const { run } = suite;
      await run.session.click('button[aria-label="Close connection guide"]');
      await run.startLocation();
      await run.present(".map-pin.is-active");
      await run.present(".map-canvas .maplibregl-canvas");
      await run.present('.map-canvas[data-map-idle="true"]');
      await sleep(1_000);
      const seen = await run.session.eval(MAP_DECORATIONS);
      assert.deepEqual(seen, { ...MAP_LOOKS[rendering], ...(reducedMotion ? { endless: [] } : {}) });
      if (!reducedMotion) saveScreen(`x-look-${rendering}-map.png`);
    });
  });
}
