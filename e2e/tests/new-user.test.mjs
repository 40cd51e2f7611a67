// The interface in the real window as a new user meets it, with the simulated iPhone and the loopback
// stubs: settings that must not break the next start, exports that must land on disk, the map's
// fallback when its style never answers, several phones, contrast, dialog focus and the window's zoom.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { buildShellApp, makeWorld, sleep } from "../lib/shell-app.mjs";
import { windowOf, xdotool } from "../lib/screen.mjs";
import { STUB_CONTROL, STUB_PORTS, startStubs } from "../lib/stubs.mjs";
import { READY_DEVICE, launchUser, userSuite } from "../lib/user.mjs";

let stubs;
before(async () => {
  buildShellApp();
  stubs = await startStubs();
});
after(async () => {
  await fetch(`http://127.0.0.1:${STUB_PORTS.style}${STUB_CONTROL.releaseStyles}`).catch(() => undefined);
  await stubs?.close();
});

// In the page: the WCAG contrast of an element's text against what lies behind it, from the
// computed colours (translucent layers composited over the ones beneath them).
const CONTRAST_OF = `
  const parse = (text) => {
    const numbers = (text.match(/[\\d.]+/g) || []).map(Number);
    if (text.startsWith("color(srgb")) return [numbers[0] * 255, numbers[1] * 255, numbers[2] * 255, numbers[3] ?? 1];
    return [numbers[0], numbers[1], numbers[2], numbers[3] ?? 1];
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const backdrop = (element) => {
    const layers = [];
    for (let node = element; node; node = node.parentElement) {
      const layer = parse(getComputedStyle(node).backgroundColor);
      if (layer[3] > 0) layers.push(layer);
      if (layer[3] >= 1) break;
    }
    return layers.reduceRight((below, layer) => over(layer, below), [255, 255, 255, 1]);
  };
  const luminance = (rgb) => {
    const [r, g, b] = rgb.slice(0, 3).map((v) => {
      const c = v / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrastOf = (element) => {
    const behind = backdrop(element);
    const text = over(parse(getComputedStyle(element).color), behind);
    const [hi, lo] = [luminance(text), luminance(behind)].sort((a, b) => b - a);
    return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
  };`;

describe("the default mode chosen in Settings after a street route", () => {
  const world = makeWorld();
  let run;
  userSuite(world, (launched) => (run = launched));

  test("the next Start is accepted with the mode's own interval and speed", async () => {
    await run.ready();
    await run.click('.mode-selector button[aria-pressed="false"]:nth-child(4)');
    await run.waitForText(".kov-route-builder", "Route builder", "the route builder");
    // The empty destination waits for the map: a click beside the start fills it.
    const map = await run.session.findElement(".map-canvas");
    await run.clickAt(map, 160, 90);
    await run.waitForText('button[aria-label="Choose destination on map"]', "Selected on map", "the destination");
    await run.click(".calculate-route");
    await waitFor(
      async () => (await run.text(".route-error")) !== null || (await run.text(".calculate-route")) === "Recalculate route",
      { what: "the calculation to end" },
    );
    assert.equal(await run.text(".route-error"), null, "the route is calculated");

    await run.open("Settings");
    await run.fill('select[aria-label="Default simulation mode"]', "fixed");
    await run.open("Map");
    await run.waitForText(".session-actions", "Start fixed", "the Start button for the fixed mode");
    await run.click(".session-actions .button-primary");
    await run.waitForText(".active-banner", "Simulated location active", "the active banner");

    const starts = world.simLog().filter((entry) => entry.event === "request" && entry.method === "start_location");
    assert.equal(starts.length, 1);
    const { params } = JSON.parse(starts[0].raw);
    assert.ok(params.interval_seconds >= 10, JSON.stringify(params));
    assert.ok(params.speed_meters_per_second <= 0.2, JSON.stringify(params));
    assert.equal(await run.text(".map-readiness.is-error"), null, "no red readiness");
  });
});

describe("exports", () => {
  const world = makeWorld();
  let run;
  userSuite(world, (launched) => (run = launched));

  test("the three exports land in the download directory, whole, while the page goes on working", async () => {
    await run.ready();
    await run.open("Devices");
    await run.press("Check again");
    // The exports are to hold the check: its button comes back once it has ended.
    await run.pressable("Check again");
    await run.press("Export diagnostics");
    await run.open("Activity");
    await run.press("Export redacted log");
    await run.open("Settings");
    await run.click(".support-panel summary");
    await run.press("Export support report");
    // The page goes on: other pages, another check, a theme change.
    for (const page of ["Map", "Devices", "Favorites", "Map"]) await run.open(page);
    await run.press("Check again").catch(() => undefined);
    await run.click('.topbar-actions button[aria-label="Use light theme"]');

    const downloads = join(world.dirs.home, "Downloads");
    const date = new Date().toISOString().slice(0, 10);
    const expected = [
      `Quorvane-activity-${date}.json`,
      `Quorvane-diagnostics-${date} (1).json`,
      `Quorvane-diagnostics-${date}.json`,
    ];
    await waitFor(() => existsSync(downloads) && expected.every((name) => readdirSync(downloads).includes(name)), {
      timeoutMs: 20_000,
      what: `the exports in ${downloads}: ${existsSync(downloads) ? readdirSync(downloads).join(", ") : "none"}`,
    });
    assert.deepEqual(readdirSync(downloads).sort(), expected);
    const read = (name) => JSON.parse(readFileSync(join(downloads, name), "utf8"));
    const checked = (entries) => entries.some((entry) => entry.title === "Device check completed");
    assert.ok(checked(read(expected[0]).entries), "the activity export holds the check");
    for (const name of expected.slice(1)) {
      const report = read(name);
      assert.equal(report.identity?.model, "iPhone 15", name);
      assert.ok(checked(report.activity), name);
    }
  });
});

describe("a map style that never answers", () => {
  const world = makeWorld();
  let run;
  const control = (path) => fetch(`http://127.0.0.1:${STUB_PORTS.style}${path}`).then((r) => r.json());
  before(async () => {
    run = await launchUser(world);
  });
  after(async () => {
    await control(STUB_CONTROL.releaseStyles).catch(() => undefined);
    if (run) await run.close();
    await world.remove();
  });

  test("shows the slow-loading notices and falls back to the raster map at about 7, 14.6 and 23 s", async () => {
    await run.ready();
    assert.deepEqual(await control(STUB_CONTROL.holdStyles), { holdStyles: true });
    await run.open("Settings");
    await run.fill('select[aria-label="Map provider preference"]', "fallback");
    await run.open("Map");
    await run.present(".map-canvas");
    // The page records every change of the notice and the status control as it happens: the raster map can
    // become ready (which removes the notice) between two polls of a loaded machine.
    await run.session.eval(`
      const look = () => [document.querySelector(".map-toast")?.innerText.trim() ?? "",
        document.querySelector(".map-status-button")?.getAttribute("aria-label") ?? ""].join(" | ");
      const started = performance.now();
      const seen = (window.__mapStory = [[0, look()]]);
      new MutationObserver(() => {
        const now = look();
        if (now !== seen[seen.length - 1][1]) seen.push([(performance.now() - started) / 1000, now]);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
    // Recorded until the raster fallback, due at about 23 s.
    let seen = [];
    const fellBack = () => seen.some(([, look]) => look.includes("| Map status: OpenStreetMap."));
    await waitFor(async () => fellBack((seen = await run.session.eval("return window.__mapStory;"))), {
      timeoutMs: 40_000,
      what: "the raster fallback",
    }).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
    });
    const firstAt = (text, after = 0) => seen.find(([at, look]) => at >= after && look.startsWith(text))?.[0];
    const retry = "Map is loading slowly. Retrying OpenFreeMap\u2026 | Map status: OpenFreeMap. Loading map";
    const story = JSON.stringify(seen);
    assert.equal(firstAt(" | Map status: OpenFreeMap. Map ready"), undefined, `never ready without a style: ${story}`);
    const first = firstAt(retry);
    assert.ok(first >= 6 && first <= 9.5, `first retry notice at ${first} s: ${story}`);
    const second = firstAt(retry, first + 5.5);
    assert.ok(second >= 13.5 && second <= 17, `second retry notice at ${second} s: ${story}`);
    // The raster style is a complete document: it can be ready in the same moment it is applied, which removes
    // the "Using OpenStreetMap." notice before it is drawn. The status control names the new provider either way.
    const fallback = seen.find(([, look]) => look.includes("| Map status: OpenStreetMap."));
    assert.ok(fallback?.[0] >= 22 && fallback[0] <= 26, `raster fallback at ${fallback?.[0]} s: ${story}`);
    assert.ok(/^(Using OpenStreetMap\.)? \|/.test(fallback[1]), `the notice at the fallback: ${story}`);
    // The raster map's tiles answer: it becomes ready.
    await run.waitForText(".map-status-button", "Map ready", "the raster map to be ready");
  });
});

describe("several phones connected", () => {
  const SEVERAL = "More than one iPhone is connected. Disconnect the others, then choose Check again.";
  const world = makeWorld({
    scenario: { phones: [{}, { udid: "00008110-00ABCDEF12345678", name: "Second iPhone" }] },
  });
  let run;
  userSuite(world, (launched) => (run = launched));

  test("the readiness says why, with Check again", async () => {
    await run.closeGuide();
    await run.waitForText(".topbar-status", "Quorvane needs your attention", "the top bar's readiness");
    assert.equal(await run.text(".map-readiness strong"), "Quorvane needs your attention");
    assert.equal(await run.text(".map-readiness span"), SEVERAL);
    await run.open("Devices");
    await run.waitForText(".status-panel", SEVERAL, "the status panel's message");
    await run.press("Check again");
    // One phone again: the check finds it.
    world.setScenario({});
    await run.press("Check again");
    await run.waitForText(".topbar-device", (t) => t === READY_DEVICE, "the one phone");
  });
});

describe("contrast, dialog focus and zoom in the real window", () => {
  const world = makeWorld();
  let run;
  userSuite(world, (launched) => (run = launched));

  const contrast = (css) =>
    run.session.eval(`${CONTRAST_OF} const element = document.querySelector(args[0]); return element ? contrastOf(element) : null;`, css);
  const focusInDialog = () => run.session.eval(`return Boolean(document.activeElement?.closest(".confirm-dialog"));`);

  async function openDeleteDialog() {
    await run.open("Settings");
    await run.click(".privacy-actions button:first-child");
    await run.present(".confirm-dialog .button-danger");
    await waitFor(async () => (await run.focusedText()) === "Cancel", { what: "Cancel to take the first focus" });
  }

  async function closeDialog() {
    await run.press("Cancel", ".confirm-dialog");
    await waitFor(async () => (await run.text(".confirm-dialog")) === null, { what: "the dialog to close" });
  }

  test("danger buttons and the top bar's iOS version reach 4.5:1 in both themes", async () => {
    await run.ready();
    const measured = {};
    for (const theme of ["dark", "light"]) {
      if (theme === "light") await run.click('.topbar-actions button[aria-label="Use light theme"]');
      await waitFor(() => run.session.eval(`return document.documentElement.dataset.theme === args[0];`, theme), {
        what: theme,
      });
      await openDeleteDialog();
      // Colours are read once the theme's transitions have ended.
      await run.settled(".confirm-dialog .button-danger");
      await run.settled(".topbar-device .subtle");
      measured[`${theme} Delete`] = await contrast(".confirm-dialog .button-danger");
      measured[`${theme} top bar iOS`] = await contrast(".topbar-device .subtle");
      await closeDialog();
    }
    for (const [what, ratio] of Object.entries(measured)) {
      assert.ok(ratio >= 4.5, `${what}: ${ratio}:1 (${JSON.stringify(measured)})`);
    }
  });

  test("Shift+Tab from the keyboard stays inside a dialog", async () => {
    await openDeleteDialog();
    const order = [];
    let focused = "Cancel";
    for (let i = 0; i < 3; i += 1) {
      run.key("shift+Tab");
      focused = await run.focusMovedFrom(focused, `Shift+Tab ${i + 1} to move focus (so far ${JSON.stringify(order)})`);
      order.push(focused);
      assert.ok(await focusInDialog(), `focus left the dialog after ${i + 1} Shift+Tab: ${JSON.stringify(order)}`);
    }
    assert.deepEqual(order, ["Delete", "Cancel", "Delete"]);
    run.key("Tab");
    assert.equal(await run.focusMovedFrom(focused, "Tab to move focus"), "Cancel");
    await closeDialog();
  });

  test("the window's zoom shortcuts stay off: Ctrl+plus, Ctrl+minus and Ctrl+wheel", async () => {
    await run.open("Devices");
    const measure = () =>
      run.session.eval(`return {
        ratio: devicePixelRatio,
        width: innerWidth,
        scale: visualViewport ? visualViewport.scale : 1,
        frame: Math.round(document.querySelector(".app-frame").getBoundingClientRect().width),
        heading: Math.round(document.querySelector(".page-stage h1").getBoundingClientRect().height),
      };`);
    await run.settled(".page-stage h1");
    const before = await measure();
    // A shortcut that is off changes nothing, so nothing marks when it has been handled: each gets
    // time to act before the page is measured again.
    for (const keys of ["ctrl+plus", "ctrl+equal", "ctrl+KP_Add", "ctrl+minus", "ctrl+KP_Subtract"]) {
      run.key(keys);
      await sleep(400);
      assert.deepEqual(await measure(), before, keys);
    }
    // The wheel over the page, away from the map.
    xdotool("mousemove", "--window", windowOf(run.pid).id, "700", "300");
    for (const button of ["4", "5"]) {
      xdotool("keydown", "ctrl");
      xdotool("click", "--repeat", "3", button);
      xdotool("keyup", "ctrl");
      await sleep(400); // as for the keys: time to act
      assert.deepEqual(await measure(), before, `Ctrl+wheel ${button === "4" ? "up" : "down"}`);
    }
  });
});

describe("the restore dialog after the repair dialog", () => {
  // A worker that stays after its input closes makes the repair's stop of it last about 8 s.
  const world = makeWorld();
  let run;
  userSuite(world, (launched) => (run = launched));

  test("gives Cancel the first focus", async () => {
    await run.ready();
    world.setScenario({ faults: [{ method: "*", ignore_eof: true }] });
    await run.open("Devices");
    await run.press("Check again");
    await waitFor(() => world.simLog().some((entry) => entry.event === "fault"), { what: "the worker to take the fault" });
    await run.open("Settings");
    await run.click(".support-panel summary");
    await run.press("Repair setup");
    await run.session.eval(`setTimeout(() => window.close(), 100);`);
    await run.waitForText(".confirm-dialog", "Setup repair is still running", "the repair dialog");
    // The backend's exit request while the repair dialog is shown. A listener of the test's own,
    // added after the page's, hears it once the page's has.
    await run.session.eval(`
      window.__quitRequests = 0;
      await window.__QUORVANE_SHELL__.listen("quorvane://quit-requested", () => (window.__quitRequests += 1));`);
    const emitted = await run.invoke("framework:event|emit", { event: "quorvane://quit-requested" });
    assert.ok(emitted.ok, emitted.reason);
    await waitFor(() => run.session.eval(`return window.__quitRequests === 1;`), { what: "the page to hear the exit request" });
    await run.press("Keep app open", ".confirm-dialog");
    await run.waitForText(".restore-dialog", "Restore location before quitting?", "the restore dialog");
    await waitFor(
      () => run.session.eval(`return document.activeElement?.innerText.trim() === "Cancel";`),
      { timeoutMs: 5_000, what: "Cancel to take the first focus" },
    );
    await run.press("Cancel", ".restore-dialog");
  });
});

describe("the layout at 1440 x 900", () => {
  const world = makeWorld();
  let run;
  userSuite(world, (launched) => (run = launched));

  // Whether each element lies wholly inside the visible part of its scrolling panel (or the window)
  // and is the element a pointer finds at its centre.
  const reachable = (selectors) =>
    run.session.eval(
      `return args[0].map((css) => {
         const element = document.querySelector(css);
         if (!element) return css + ": missing";
         const box = element.getBoundingClientRect();
         const panel = element.closest(".location-inspector")?.getBoundingClientRect() ?? { top: 0, bottom: innerHeight };
         if (box.top < panel.top || box.bottom > panel.bottom) return css + ": outside " + JSON.stringify([box.top, box.bottom, panel.top, panel.bottom]);
         const found = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
         return element.contains(found) ? "ok" : css + ": covered by " + (found?.className || found?.tagName);
       });`,
      selectors,
    );
  // Whether an element's text is shown whole (not cut off by its box).
  const whole = (css) =>
    run.session.eval(
      `return [...document.querySelectorAll(args[0])].filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1).map((e) => e.innerText);`,
      css,
    );

  test("a calculated street route keeps Calculate and Start in reach", async () => {
    await run.ready();
    assert.deepEqual(await run.session.eval(`return [innerWidth, innerHeight];`), [1440, 900]);
    await run.click('.mode-selector button[aria-pressed="false"]:nth-child(4)');
    await run.waitForText(".kov-route-builder", "Route builder", "the route builder");
    await run.clickAt(await run.session.findElement(".map-canvas"), 160, 90);
    await run.waitForText('button[aria-label="Choose destination on map"]', "Selected on map", "the destination");
    await run.click(".calculate-route");
    await run.waitForText(".calculate-route", "Recalculate", "the calculated route");
    await run.present(".route-summary");
    await run.settled(".location-inspector > .session-actions .button-primary");
    assert.deepEqual(await reachable([".calculate-route", ".location-inspector > .session-actions .button-primary"]), [
      "ok",
      "ok",
    ]);
    await run.screenshot("new-user-route.png");
  });

  test("search results and the search error leave the map's zoom-in button free", async () => {
    await run.click(".mode-selector button:nth-child(1)");
    for (const [query, shown] of [
      ["stub places", ".search-results"],
      ["stub failure", ".search-overlay .inline-error"],
    ]) {
      // Typed again until the page holds it: the mode change just before may still be redrawing
      // the search box, and a button pressed while it is disabled does nothing.
      await run.fill("#location-search", query, { enabled: ".search-box button[type=submit]" });
      await run.click(".search-box button[type=submit]");
      await run.present(shown);
      await run.settled(shown);
      assert.deepEqual(await reachable([".maplibregl-ctrl-zoom-in", shown]), ["ok", "ok"], query);
      await run.screenshot(`new-user-search-${query.replace(" ", "-")}.png`);
    }
  });

  test("the device card's facts and the readiness detail are shown whole", async () => {
    await run.open("Devices");
    await run.present(".device-facts dd");
    assert.match(await run.text(".device-facts > div:last-child"), /^Last verified \S/);
    assert.deepEqual(await whole(".device-facts dd"), []);
    world.setScenario({ phones: [{ locked: true }] });
    await run.open("Map");
    await run.waitForText(".map-readiness strong", "Unlock your iPhone", "the locked phone's readiness");
    const detail = await run.text(".map-readiness span");
    assert.equal(detail, "Unlock it with its passcode, leave the screen on, then check again.");
    assert.deepEqual(await whole(".map-readiness span"), []);
    await run.screenshot("new-user-readiness.png");
  });
});
