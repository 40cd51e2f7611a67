// A user at the application's window: reads what the page shows, clicks and chooses through
// WebDriver, presses keys through the X server, and waits for what the page or the display shows
// next instead of for a fixed time.
import assert from "node:assert/strict";
import { after, before } from "node:test";

import { waitFor } from "./app.mjs";
import {
  clickOn,
  colourDistance,
  cssColour,
  grabScreen,
  medianColour,
  onScreen,
  shareOfColour,
  windowOf,
  xdotool,
} from "./screen.mjs";
import { START_REQUEST, followNewWindow, launchShell } from "./shell-app.mjs";

export const READY_DEVICE = "Quorvane Test iPhone iOS 17.4";
const CLOSE_GUIDE = 'button[aria-label="Close connection guide"]';

// In the page: the text of the first element matching a selector, its white space collapsed, or null.
const TEXT = `(css) => document.querySelector(css)?.innerText.replace(/\\s+/g, " ").trim() ?? null`;

// The frame in one look: the guide and its steps (title@opacity), the top bar's phone, the page's
// heading and how many pages are on the stage, the active banner and the restore dialog.
export const FRAME_LOOK = `
  return {
    guide: Boolean(document.querySelector(".onboarding")),
    steps: [...document.querySelectorAll(".onboarding-step")].map((step) =>
      step.querySelector("h1").textContent.trim() + "@" + getComputedStyle(step).opacity),
    device: text(".topbar-device"),
    heading: text("main h1"),
    stages: document.querySelectorAll(".page-stage").length,
    banner: text(".active-banner"),
    dialog: text(".restore-dialog"),
  };`;

// Waits until `probe` answers true; a probe that throws counts as false, and its error is named
// when the time is up. For actions a page may refuse while it is still entering.
async function retry(probe, what, timeoutMs = 20_000) {
  let last = null;
  await waitFor(
    async () => {
      try {
        return Boolean(await probe());
      } catch (error) {
        last = error;
        return false;
      }
    },
    { timeoutMs, what },
  ).catch((error) => {
    throw new Error(`${error.message}${last ? `: ${last.message ?? last}` : ""}`);
  });
}

// Starts the application of `world` (see launchShell) with the user's helpers; `look` is the page
// script of run.look() (FRAME_LOOK unless given), which has `text(css)` at hand.
export async function launchUser(world, options = {}) {
  return asUser(await launchShell(world), world, options);
}

// The window of a suite: launched in `world` before its tests, closed with the world after them.
// Answers a holder whose `run` is the window, and hands it to `launched` as well.
export function userSuite(world, launched = () => {}) {
  const suite = { run: null };
  before(async () => {
    suite.run = await launchUser(world);
    launched(suite.run);
  });
  after(async () => {
    if (suite.run) await suite.run.close();
    await world.remove();
  });
  return suite;
}

// Adds the user's helpers to a run of launchShell.
export function asUser(run, world, { look = FRAME_LOOK } = {}) {
  const { session } = run;
  // The driver's reference to the first button inside `within` whose text is `text` and that is
  // not disabled, or null.
  const enabledButton = async (text, within) => {
    const element = await session.eval(
      `return [...document.querySelectorAll(args[0] + " button")].find((b) => b.innerText.trim() === args[1] && !b.disabled) ?? null;`,
      within,
      text,
    );
    return element === null ? null : Object.values(element)[0];
  };
  return Object.assign(run, {
    /** The text of the first element matching `css`, its white space collapsed, or null. */
    text(css = "body") {
      return session.eval(`return (${TEXT})(args[0]);`, css);
    },

    /** What the page shows in one look: the answer of the look script. */
    look() {
      return session.eval(`const text = ${TEXT};\n${look}`);
    },

    /** Waits until `check` holds for the look; answers it. The failure names the last look. */
    async waitForLook(check, what, timeoutMs = 20_000) {
      let last = null;
      try {
        await waitFor(async () => check((last = await run.look())), { timeoutMs, what });
      } catch (error) {
        throw new Error(`${error.message}\nlast look: ${JSON.stringify(last)}\n${await run.describe()}`);
      }
      return last;
    },

    /** What the window shows and the application wrote, for a failure message. */
    async describe(css = "body") {
      let text;
      try {
        text = JSON.stringify(await run.text(css));
      } catch (error) {
        text = `(no page: ${error.message})`;
      }
      return `text of ${css}: ${text}\n--- application output ---\n${world.appLog()}\n--- driver output ---\n${run.driver.output}`;
    },

    /** Waits until the text of `css` holds `check` (a text it includes, or a test of it); answers it. */
    async waitForText(css, check, what, timeoutMs = 30_000) {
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
        throw new Error(`${error.message}\n${await run.describe(css)}`);
      }
      return last;
    },

    /** Waits until an element is on the page (a page enters after the previous one has left). */
    async present(css, timeoutMs = 20_000) {
      await waitFor(() => session.eval(`return document.querySelector(args[0]) !== null;`, css), {
        timeoutMs,
        what: css,
      });
    },

    /**
     * Waits until the element matching `css` has come to rest: no transition or animation with an
     * end runs on it, inside it or on what holds it, and its place, opacity and colours are those of
     * the look before. Endless animations (a pulsing dot) do not count.
     */
    async settled(css, timeoutMs = 10_000) {
      let previous = null;
      let last = null;
      await waitFor(
        async () => {
          last = await session.eval(
            `const element = document.querySelector(args[0]);
             if (!element) return null;
             const moving = document.getAnimations().some((animation) => {
               const target = animation.effect?.target;
               return animation.playState === "running" && target instanceof Element &&
                 (target.contains(element) || element.contains(target)) &&
                 animation.effect.getComputedTiming().endTime !== Infinity;
             });
             const box = element.getBoundingClientRect();
             let opacity = 1;
             for (let node = element; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
             const style = getComputedStyle(element);
             return { moving, look: [box.x, box.y, box.width, box.height, opacity, style.color, style.backgroundColor].join() };`,
            css,
          );
          const still = last !== null && !last.moving && last.look === previous;
          previous = last?.look ?? null;
          return still;
        },
        { timeoutMs, what: `${css} to come to rest (last: ${JSON.stringify(last)})` },
      );
    },

    /**
     * Waits until the X display shows the panel matching `css` in its own background colour: the
     * window presents a frame some time after the page has it, seconds on a loaded machine. With
     * `drawn`, for an element without a background of its own: until its box shows something other
     * than the page's background over a tenth of it.
     */
    async shown(css, { timeoutMs = 20_000, drawn = false } = {}) {
      let last = "nothing yet";
      await waitFor(
        async () => {
          const box = await onScreen(run, css);
          if (!box) return false;
          const screen = grabScreen();
          if (drawn) {
            const share = shareOfColour(screen, box, cssColour(box.page), 6);
            last = `${JSON.stringify(box)} shows ${Math.round(share * 100)} % the page's background`;
            return share < 0.9;
          }
          const seen = medianColour(screen, box);
          last = `${JSON.stringify(box)} shows ${seen}`;
          return colourDistance(seen, cssColour(box.background)) <= 12;
        },
        { timeoutMs, what: `the display to show ${css}` },
      ).catch((error) => {
        throw new Error(`${error.message}: ${last}`);
      });
    },

    /** A real click through the driver; tried again while the element is still entering. */
    async click(css) {
      await retry(() => session.click(css).then(() => true), `a click on ${css}`);
    },

    /** Waits until a button whose text is `text` is on the page and can be pressed. */
    async pressable(text, within = "body") {
      await retry(async () => (await enabledButton(text, within)) !== null, `a button "${text}" to press`);
    },

    /** A real click on the button whose text is `text`, once it is on the page and can be pressed. */
    async press(text, within = "body") {
      await retry(async () => {
        const id = await enabledButton(text, within);
        if (id === null) return false;
        await session.call("POST", `/element/${id}/click`, {});
        return true;
      }, `a button "${text}" to press`);
    },

    /** Clicks the button labelled `label` a moment after the script answers: the click may end the window and its session. */
    async clickButton(label) {
      await session.eval(
        `const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === args[0]);
         if (!button) throw "no button " + args[0];
         setTimeout(() => button.click(), 100);`,
        label,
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

    /**
     * Sets a select or a text field to `value` as a user's choice or typing does: the value, then its
     * event. Set again until the page keeps it after its next frames: a controlled field whose event
     * the page did not take (a page still entering on a loaded machine) goes back to the page's value.
     * A select announces its first change also when it already shows the value. With `enabled`, waits
     * as well until the control of that selector can be pressed.
     */
    async fill(css, value, { enabled = null } = {}) {
      let first = true;
      await waitFor(
        async () => {
          const answer = await session.eval(
            `const [css, value, first, enabled] = args;
             const field = document.querySelector(css);
             if (!field) return "absent";
             const select = field instanceof HTMLSelectElement;
             if ((select && first) || field.value !== value) {
               const prototype = select ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
               Object.getOwnPropertyDescriptor(prototype, "value").set.call(field, value);
               field.dispatchEvent(new Event(select ? "change" : "input", { bubbles: true }));
             }
             await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
             const now = document.querySelector(css);
             return now?.value === value && (!enabled || document.querySelector(enabled)?.disabled === false);`,
            css,
            value,
            first,
            enabled,
          );
          if (answer !== "absent") first = false;
          return answer === true;
        },
        { timeoutMs: 20_000, what: `${css} holding ${value}` },
      );
    },

    /** Closes the connection guide of a first start; a press while it still enters may go unheard. */
    async closeGuide() {
      await run.present(".onboarding");
      await waitFor(
        async () => {
          if (!(await session.eval(`return document.querySelector(".onboarding") !== null;`))) return true;
          await session.click(CLOSE_GUIDE).catch(() => undefined);
          return waitFor(() => session.eval(`return document.querySelector(".onboarding") === null;`), {
            timeoutMs: 2_000,
          }).then(
            () => true,
            () => false,
          );
        },
        { timeoutMs: 30_000, what: "the guide to close" },
      );
    },

    /** Closes the connection guide with a real click of the X server, once its close button has come to rest. */
    async closeGuideWithMouse() {
      await run.present(CLOSE_GUIDE);
      await run.settled(CLOSE_GUIDE);
      await clickOn(run, CLOSE_GUIDE);
      await waitFor(() => session.eval(`return document.querySelector(".onboarding") === null;`), {
        timeoutMs: 20_000,
        what: "the guide to close",
      });
    },

    /** The guide closed and the simulated phone ready in the top bar. */
    async ready() {
      await run.closeGuide();
      await run.waitForText(".topbar-device", (t) => t === READY_DEVICE, "the ready phone in the top bar");
    },

    /** Prepares the phone and starts a simulated location through the page's commands; answers the start's value. */
    async startLocation(request = START_REQUEST) {
      for (const command of ["refresh_device", "prepare_device"]) {
        const result = await run.invoke(command);
        assert.ok(result.ok, `${command}: ${result.reason}`);
      }
      const started = await run.invoke("start_simulation", { request });
      assert.ok(started.ok, `start_simulation: ${started.reason}`);
      return started.value;
    },

    /** Key presses from the X server to the window, as the keyboard gives them (xdotool's key names). */
    key(...keys) {
      xdotool("windowfocus", "--sync", windowOf(run.pid).id);
      xdotool("key", "--clearmodifiers", ...keys);
    },

    /** The text of the focused element, or null. */
    focusedText() {
      return session.eval(`return document.activeElement?.innerText.trim() ?? null;`);
    },

    /** Waits until focus has moved from the element whose text was `from`; answers the focused text. */
    async focusMovedFrom(from, what = "focus to move") {
      let now = from;
      await waitFor(async () => (now = await run.focusedText()) !== from, { timeoutMs: 5_000, what }).catch(
        (error) => {
          throw new Error(`${error.message}: still on ${JSON.stringify(now)}`);
        },
      );
      return now;
    },

    followNewWindow: (oldHandle) => followNewWindow(session, oldHandle),
  });
}
