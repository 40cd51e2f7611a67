// The interface in the real window as a new user meets it, with the simulated iPhone and the loopback
// stubs: settings that must not break the next start, exports that must land on disk, the map's
// fallback when its style never answers, several phones, contrast, dialog focus and the window's zoom.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { buildShellApp, launchShell, makeWorld, sleep } from "../lib/shell-app.mjs";
import { xdotool } from "../lib/screen.mjs";
import { STUB_CONTROL, STUB_PORTS, startStubs } from "../lib/stubs.mjs";

const READY_DEVICE = "Quorvane Test iPhone iOS 17.4";

let stubs;
before(async () => {
  buildShellApp();
  stubs = await startStubs();
});
after(async () => {
  await fetch(`http://127.0.0.1:${STUB_PORTS.style}${STUB_CONTROL.releaseStyles}`).catch(() => undefined);
  await stubs?.close();
});

function focusWindow() {
  const [id] = xdotool("search", "--onlyvisible", "--name", "^Quorvane$").split("\n");
  xdotool("windowfocus", "--sync", id);
  return id;
}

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

/** The application with helpers that act as a user would and read what the page shows. */
async function launch(world) {
  const run = await launchShell(world);
  const { session } = run;
  return Object.assign(run, {
    /** A real click; retried while the element is still entering (the frame animates its pages). */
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
    /** Opens a page from the sidebar and waits until it alone is on the stage. */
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
    /** A real click on the button whose text is `text`, once it is on the page and can be pressed. */
    async press(text, within = "body") {
      let last = null;
      for (let attempt = 0; attempt < 100; attempt += 1) {
        try {
          const element = await session.eval(
            `return [...document.querySelectorAll(args[0] + " button")].find((b) => b.innerText.trim() === args[1]) ?? null;`,
            within,
            text,
          );
          if (element) return await session.call("POST", `/element/${Object.values(element)[0]}/click`, {});
        } catch (error) {
          last = error;
        }
        await sleep(200);
      }
      throw new Error(`no button "${text}" to press: ${last?.message ?? "not found"}`);
    },
    /** Waits until an element is on the page (a page enters after the previous one has left). */
    async present(css, timeoutMs = 20_000) {
      await waitFor(() => session.eval(`return document.querySelector(args[0]) !== null;`, css), {
        timeoutMs,
        what: css,
      });
    },
    /** Chooses an option of a select as the user's choice does: the value, then its change event. */
    async choose(css, value) {
      await run.present(css);
      // Chosen again until the page keeps it: a controlled select whose change the page did not take
      // (a page still entering on a loaded machine) goes back to the page's value. The first choice
      // always announces its change, also of the value already shown.
      let first = true;
      await waitFor(
        async () => {
          await session.eval(
            `const select = document.querySelector(args[0]);
             if (select && (args[2] || select.value !== args[1])) {
               Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, args[1]);
               select.dispatchEvent(new Event("change", { bubbles: true }));
             }`,
            css,
            value,
            first,
          );
          first = false;
          await sleep(300);
          return session.eval(`return document.querySelector(args[0])?.value === args[1];`, css, value);
        },
        { timeoutMs: 20_000, what: `${css} holding ${value}` },
      );
    },
    /** A click at (dx, dy) pixels from the centre of an element, through the driver's pointer. */
    clickAt(elementId, dx, dy) {
      const origin = { "element-6066-11e4-a52e-4f735466cecf": elementId };
      return session.call("POST", "/actions", {
        actions: [
          {
            type: "pointer",
            id: "mouse",
            parameters: { pointerType: "mouse" },
            actions: [
              { type: "pointerMove", duration: 0, origin, x: dx, y: dy },
              { type: "pointerDown", button: 0 },
              { type: "pointerUp", button: 0 },
            ],
          },
        ],
      });
    },
    async closeGuide() {
      await run.waitForText(".onboarding", "", "the connection guide of a first start");
      // A press while the guide still enters may go unheard: press again until it has closed.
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
    async ready() {
      await run.closeGuide();
      await run.waitForText(".topbar-device", (t) => t === READY_DEVICE, "the ready phone in the top bar");
    },

  });
}

describe("the default mode chosen in Settings after a street route", () => {
  const world = makeWorld();
  let run;
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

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
    await run.choose('select[aria-label="Default simulation mode"]', "fixed");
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
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("the three exports land in the download directory, whole, while the page goes on working", async () => {
    await run.ready();
    await run.open("Devices");
    await run.press("Check again");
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
    await sleep(5_000);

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
    run = await launch(world);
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
    await run.choose('select[aria-label="Map provider preference"]', "fallback");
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
    await sleep(30_000);
    const seen = await run.session.eval("return window.__mapStory;");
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
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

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
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  const contrast = (css) =>
    run.session.eval(`${CONTRAST_OF} const element = document.querySelector(args[0]); return element ? contrastOf(element) : null;`, css);
  const focusedText = () => run.session.eval(`return document.activeElement?.innerText.trim() ?? null;`);
  const focusInDialog = () => run.session.eval(`return Boolean(document.activeElement?.closest(".confirm-dialog"));`);

  async function openDeleteDialog() {
    await run.open("Settings");
    await run.click(".privacy-actions button:first-child");
    await run.present(".confirm-dialog .button-danger");
    await waitFor(async () => (await focusedText()) === "Cancel", { what: "Cancel to take the first focus" });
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
      await sleep(500);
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
    focusWindow();
    const order = [];
    for (let i = 0; i < 3; i += 1) {
      xdotool("key", "--clearmodifiers", "shift+Tab");
      await sleep(300);
      order.push(await focusedText());
      assert.ok(await focusInDialog(), `focus left the dialog after ${i + 1} Shift+Tab: ${JSON.stringify(order)}`);
    }
    assert.deepEqual(order, ["Delete", "Cancel", "Delete"]);
    xdotool("key", "--clearmodifiers", "Tab");
    await sleep(300);
    assert.equal(await focusedText(), "Cancel");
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
    await run.present(".page-stage h1");
    await sleep(1_000); // the page's entrance
    const before = await measure();
    const id = focusWindow();
    for (const keys of ["ctrl+plus", "ctrl+equal", "ctrl+KP_Add", "ctrl+minus", "ctrl+KP_Subtract"]) {
      xdotool("key", "--clearmodifiers", keys);
      await sleep(400);
      assert.deepEqual(await measure(), before, keys);
    }
    // The wheel over the page, away from the map.
    xdotool("mousemove", "--window", id, "700", "300");
    for (const button of ["4", "5"]) {
      xdotool("keydown", "ctrl");
      xdotool("click", "--repeat", "3", button);
      xdotool("keyup", "ctrl");
      await sleep(400);
      assert.deepEqual(await measure(), before, `Ctrl+wheel ${button === "4" ? "up" : "down"}`);
    }
  });
});

describe("the restore dialog after the repair dialog", () => {
  // A worker that stays after its input closes makes the repair's stop of it last about 8 s.
  const world = makeWorld();
  let run;
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("gives Cancel the first focus", async () => {
    await run.ready();
    world.setScenario({ faults: [{ method: "*", ignore_eof: true }] });
    await run.open("Devices");
    await run.press("Check again");
    await sleep(1_000);
    await run.open("Settings");
    await run.click(".support-panel summary");
    await run.press("Repair setup");
    await run.session.eval(`setTimeout(() => window.close(), 100);`);
    await run.waitForText(".confirm-dialog", "Setup repair is still running", "the repair dialog");
    // The backend's exit request while the repair dialog is shown.
    const emitted = await run.invoke("framework:event|emit", { event: "quorvane://quit-requested" });
    assert.ok(emitted.ok, emitted.reason);
    await sleep(500);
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
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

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
    await sleep(500);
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
      await waitFor(
        () =>
          run.session.eval(
            `const input = document.querySelector("#location-search");
             const button = document.querySelector(".search-box button[type=submit]");
             if (!input || !button) return false;
             if (input.value !== args[0]) {
               Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, args[0]);
               input.dispatchEvent(new Event("input", { bubbles: true }));
             }
             return input.value === args[0] && !button.disabled;`,
            query,
          ),
        { timeoutMs: 20_000, what: `the search box holding "${query}"` },
      );
      await run.click(".search-box button[type=submit]");
      await run.present(shown);
      await sleep(300);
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
