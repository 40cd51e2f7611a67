// What the user sees: screenshots of the X display (not the web driver's rendering of the page),
// real clicks delivered to the X server, and the bare WebKitGTK window as the baseline for figures.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { artifacts } from "./app.mjs";

const root = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const bareWindowBinary =
  process.env.QUORVANE_E2E_BARE_WINDOW || join(root, "build/e2e/bench/desktop/quorvane_bare_window");
export const frameCountPage = join(root, "bench/desktop/frame-count.html");

// The whole display as { width, height, pixel(x, y) -> [r, g, b] }, read as a binary PPM.
export function grabScreen() {
  const data = execFileSync("import", ["-window", "root", "-depth", "8", "ppm:-"], { maxBuffer: 64 << 20 });
  // Header: "P6", width, height, maximum value, each followed by one whitespace character.
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(data[at]))) at += 1;
    const start = at;
    while (!/\s/.test(String.fromCharCode(data[at]))) at += 1;
    fields.push(data.toString("latin1", start, at));
  }
  at += 1;
  const [magic, width, height] = [fields[0], Number(fields[1]), Number(fields[2])];
  if (magic !== "P6") throw new Error(`unexpected screenshot format ${magic}`);
  const pixels = data.subarray(at);
  return {
    width,
    height,
    pixel(x, y) {
      const i = (y * width + x) * 3;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

// The whole display as PNG bytes.
export const screenPng = () => execFileSync("import", ["-window", "root", "png:-"], { maxBuffer: 64 << 20 });

// Saves a screenshot of the display in the artifacts directory; answers its path.
export function saveScreen(name) {
  mkdirSync(artifacts, { recursive: true });
  const path = join(artifacts, name);
  writeFileSync(path, screenPng());
  return path;
}

// Real X input and window queries, as a keyboard or a mouse would give them; answers the output.
export function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8" }).trim();
}

// The median colour of the pixels of a rectangle in screen coordinates, sampled on a grid, with a
// margin kept from its edges (rounded corners, borders).
export function medianColour(screen, { x, y, width, height }, margin = 12) {
  const channels = [[], [], []];
  const steps = 12;
  for (let i = 0; i <= steps; i += 1) {
    for (let j = 0; j <= steps; j += 1) {
      const px = Math.round(x + margin + ((width - 2 * margin) * i) / steps);
      const py = Math.round(y + margin + ((height - 2 * margin) * j) / steps);
      if (px < 0 || py < 0 || px >= screen.width || py >= screen.height) continue;
      screen.pixel(px, py).forEach((v, c) => channels[c].push(v));
    }
  }
  return channels.map((values) => values.sort((a, b) => a - b)[values.length >> 1]);
}

// The fraction of sampled pixels of a rectangle within `tolerance` of `colour` on every channel.
export function shareOfColour(screen, { x, y, width, height }, colour, tolerance = 40) {
  let hits = 0;
  let total = 0;
  for (let py = Math.max(0, Math.floor(y)); py < Math.min(screen.height, y + height); py += 1) {
    for (let px = Math.max(0, Math.floor(x)); px < Math.min(screen.width, x + width); px += 1) {
      total += 1;
      const p = screen.pixel(px, py);
      if (p.every((v, c) => Math.abs(v - colour[c]) <= tolerance)) hits += 1;
    }
  }
  return total ? hits / total : 0;
}

export const colourDistance = (a, b) => Math.max(...a.map((v, c) => Math.abs(v - b[c])));

// "rgb(1, 2, 3)" or "rgba(1, 2, 3, 0.5)" -> [1, 2, 3]
export function cssColour(text) {
  const match = /rgba?\(\s*(\d+)[ ,]+(\d+)[ ,]+(\d+)/.exec(text);
  if (!match) throw new Error(`not a colour: ${text}`);
  return match.slice(1, 4).map(Number);
}

// The visible windows of a process. The search walks the whole window tree, so a window of another
// process destroyed while it walks makes it fail with BadWindow: search again.
function windowsOf(pid) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return xdotool("search", "--onlyvisible", "--pid", String(pid)).split("\n").filter(Boolean);
    } catch (error) {
      if (attempt >= 5 || !/BadWindow/.test(String(error.stderr ?? error.message))) throw error;
    }
  }
}

// The on-screen rectangle of the visible top-level window of a process: { x, y, width, height }.
export function windowOf(pid) {
  const ids = windowsOf(pid);
  for (const id of ids) {
    let shell;
    try {
      shell = xdotool("getwindowgeometry", "--shell", id);
    } catch {
      continue; // gone since the search
    }
    const value = (key) => Number(new RegExp(`^${key}=(\\d+)`, "m").exec(shell)[1]);
    const geometry = { id, x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
    if (geometry.width > 100 && geometry.height > 100) return geometry;
  }
  throw new Error(`no visible window of process ${pid}`);
}

// The on-screen rectangle of the first element matching `css` in the window of `run`, with its
// colours and the page's background colour, or null.
export async function onScreen(run, css) {
  const box = await run.session.eval(
    `const element = document.querySelector(args[0]);
     if (!element) return null;
     const r = element.getBoundingClientRect();
     const style = getComputedStyle(element);
     return { x: r.x, y: r.y, width: r.width, height: r.height, background: style.backgroundColor, colour: style.color,
              page: getComputedStyle(document.body).backgroundColor };`,
    css,
  );
  if (!box) return null;
  const window = windowOf(run.pid);
  return { ...box, x: box.x + window.x, y: box.y + window.y };
}

// The screen point of the first element matching `css` in the window of `run` (with `text`, of the
// first whose text is `text`): its middle, or (dx, dy) CSS pixels from its top-left corner.
export async function screenPoint(run, css, { text = null, dx = null, dy = null } = {}) {
  const point = await run.session.eval(
    `const [css, text, dx, dy] = args;
     const element = [...document.querySelectorAll(css)].find((e) => text === null || e.innerText.trim() === text);
     if (!element) return null;
     const r = element.getBoundingClientRect();
     return { x: r.x + (dx ?? r.width / 2), y: r.y + (dy ?? r.height / 2) };`,
    css,
    text,
    dx,
    dy,
  );
  if (!point) throw new Error(`nothing on the page matches ${css}${text === null ? "" : ` "${text}"`}`);
  const window = windowOf(run.pid);
  return { x: window.x + point.x, y: window.y + point.y };
}

// A real left click of the X server on an element of the window of `run` (see screenPoint).
export async function clickOn(run, css, where = {}) {
  const { x, y } = await screenPoint(run, css, where);
  clickAt(x, y);
}

// Waits until the X display shows the text of the element matching `css` in its own colour over
// more than `share` of its box. The box is read from the page once; from then on only the display
// is read, as often as it can be, so that the answer is not a page round trip late. Answers the
// time (ms since the epoch) at which the display that showed it was read.
export async function textShown(run, css, { timeoutMs = 5_000, share = 0.03 } = {}) {
  const box = await onScreen(run, css);
  if (!box) throw new Error(`nothing on the page matches ${css}`);
  const colour = cssColour(box.colour);
  const since = Date.now();
  for (;;) {
    const shot = Date.now();
    const seen = shareOfColour(grabScreen(), box, colour, 60);
    if (seen > share) return shot;
    if (shot - since > timeoutMs) throw new Error(`the display did not show the text of ${css}: ${seen}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A left click delivered by the X server at a point of the screen, as a user's mouse gives it.
export function clickAt(x, y) {
  xdotool("mousemove", "--sync", String(Math.round(x)), String(Math.round(y)), "click", "1");
}

// A key press delivered by the X server to the focused window.
export function pressKey(key) {
  xdotool("key", key);
}

// Runs the bare window on the frame-counting page (or on `url`, a page that reports its frames the
// same way) under a hardware-acceleration policy ("default" is WebKit's own) and answers the frames
// per second it reports.
export async function bareWindowFps(seconds, { policy = "default", url = null } = {}) {
  const page = url ?? `file://${frameCountPage}?seconds=${seconds}&wait=1`;
  const args = [...(policy === "default" ? [] : [`--policy=${policy}`]), page];
  const child = spawn(bareWindowBinary, args, { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  try {
    const deadline = Date.now() + 60_000;
    for (;;) {
      const match = /^title=frames=(\d+) seconds=([\d.]+)/m.exec(output);
      if (match) return Number(match[1]) / Number(match[2]);
      if (child.exitCode !== null || Date.now() > deadline) {
        throw new Error(`the bare window reported no frame count\n${output}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  } finally {
    child.kill("SIGKILL");
  }
}

// The page's own count of animation frames over `seconds`, as the frame-counting page counts them.
export const COUNT_FRAMES = `
  const seconds = args[0];
  return await new Promise((resolve) => {
    let frames = 0;
    let started = null;
    const frame = (now) => {
      if (started === null) started = now;
      else frames += 1;
      if (now - started < seconds * 1000) requestAnimationFrame(frame);
      else resolve(frames / ((now - started) / 1000));
    };
    requestAnimationFrame(frame);
  });`;
