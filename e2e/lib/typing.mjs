// Typing as a user types: real X key presses into a field of the application's window, and a real
// click at once after, with the times each reached the page.
import { waitFor } from "./app.mjs";
import { clickAt, clickOn, screenPoint, xdotool } from "./screen.mjs";

// Shows a page of the sidebar with a real click and waits for its heading.
export async function showPage(run, item, heading) {
  await clickOn(run, ".nav-item", { text: item });
  await waitFor(
    () => run.session.eval(`return document.querySelector("main h1")?.innerText.trim() === args[0];`, heading),
    { timeoutMs: 20_000, what: `the ${heading} heading` },
  );
}

// Clicks into the field `fieldCss`, empties it, then types `text` with real key presses and, when
// `clickCss` is given, clicks the middle of that element at once after the last key. Answers when
// the page has seen every key (and the click): { started, keys, press, value, lookups } with the
// times in ms since the epoch: when typing started, each keydown the page saw, the click's
// mousedown; the field's value after it all, and the addresses of the address searches made since.
export async function typeThenClick(run, fieldCss, text, { clickCss = null, timeoutMs = 20_000 } = {}) {
  const field = await screenPoint(run, fieldCss);
  const target = clickCss ? await screenPoint(run, clickCss) : null;
  clickAt(field.x, field.y);
  // Emptied as a user empties it: select all, delete.
  xdotool("key", "ctrl+a", "BackSpace");
  await waitFor(() => run.session.eval(`return document.querySelector(args[0]).value === "";`, fieldCss), {
    timeoutMs,
    what: `${fieldCss} to be empty`,
  });
  await run.session.eval(
    `const now = () => performance.timeOrigin + performance.now();
     if (!window.__typing) {
       window.__typing = {};
       addEventListener("keydown", (event) => event.isTrusted && window.__typing.keys.push(now()), true);
       addEventListener("mousedown", (event) => { if (event.isTrusted && window.__typing.press === null) window.__typing.press = now(); }, true);
     }
     Object.assign(window.__typing, { keys: [], press: null, since: performance.now() });`,
  );
  const started = Date.now();
  xdotool("type", "--delay", "12", text);
  if (target) clickAt(target.x, target.y);
  let seen = null;
  await waitFor(
    async () => {
      seen = await run.session.eval(
        `const typing = window.__typing;
         return { keys: typing.keys, press: typing.press, value: document.querySelector(args[0]).value };`,
        fieldCss,
      );
      return seen.keys.length >= text.length && (!target || seen.press !== null);
    },
    { timeoutMs, what: `the page to see ${text.length} keys${target ? " and the click" : ""}` },
  ).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
  });
  return { started, ...seen };
}

// The addresses of the address searches the page has made since typeThenClick last started typing.
export const searchesSince = (run) =>
  run.session.eval(
    `return performance.getEntriesByType("resource")
       .filter((entry) => entry.startTime >= window.__typing.since && entry.name.includes("/search?"))
       .map((entry) => entry.name);`,
  );

// The mean time between the keys reaching the page, in ms.
export const keyInterval = ({ keys }) => (keys.at(-1) - keys[0]) / (keys.length - 1);
