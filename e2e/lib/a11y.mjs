// Drives a window the way assistive technology does, for a build that admits no WebDriver (a
// release build): its accessibility tree read over the AT-SPI bus by e2e/lib/a11y-tree.py, and the
// actions its buttons offer there. Real clicks and keys go through the X server (screen.mjs).
//
// What it takes: e2e/run's dbus-run-session gives each run a session bus, on which the first GTK
// application to start activates org.a11y.Bus (at-spi-bus-launcher, from at-spi2-core) and with it
// the registry. GTK's bridge then registers the window, and WebKitGTK joins the page's tree to it
// from the web process. Nothing needs turning on, but NO_AT_BRIDGE=1 in the application's
// environment hides the window from the bus (GTK 3 ignores GTK_A11Y).
import { execFile } from "node:child_process";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { waitFor } from "./app.mjs";

const helper = resolve(fileURLToPath(new URL("./a11y-tree.py", import.meta.url)));
// The system's interpreter, which has the GObject bindings (python3-gi), whatever PATH prefers.
const python = "/usr/bin/python3";

function runHelper(args) {
  return new Promise((done, fail) => {
    execFile(python, [helper, ...args], { maxBuffer: 64 << 20, timeout: 60_000 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`a11y-tree.py ${args.join(" ")}: ${error.message}\n${stderr}`));
      else done(JSON.parse(stdout));
    });
  });
}

// The nodes of the application of process `pid`, depth first ({ depth, role, name, text, states,
// actions }), or null while it has no place on the bus.
export const a11yTree = (pid) => runHelper(["tree", String(pid)]);

// What a node says: its own text, else its name, with white space folded.
export const said = (node) => (node.text ?? node.name ?? "").replace(/\s+/g, " ").trim();

export const showing = (node) => node.states.includes("showing");
export const enabled = (node) => node.states.includes("enabled");

// Waits for a showing node that `match` accepts and answers it; a failure names what the window
// showed last. With `onScreen` false the node may also lie outside the view (below the fold).
export async function waitForNode(pid, match, what, { timeoutMs = 30_000, onScreen = true } = {}) {
  let last = null;
  let found = null;
  try {
    await waitFor(
      async () => {
        last = await a11yTree(pid).catch(() => null);
        found = last?.find((node) => (!onScreen || showing(node)) && match(node)) ?? null;
        return found !== null;
      },
      { timeoutMs, what },
    );
  } catch (error) {
    const seen = (last ?? []).filter((n) => showing(n) && said(n)).map((n) => `${n.role}: ${said(n)}`);
    throw new Error(`${error.message}; the window showed:\n  ${seen.join("\n  ")}`);
  }
  return found;
}

// Presses the showing, enabled button named `name` (its first action, as a screen reader's
// "activate" does), waiting for it while it is missing or disabled, as a user would.
export async function press(pid, name, { role = "push button", timeoutMs = 15_000 } = {}) {
  let answer = null;
  try {
    await waitFor(
      async () => {
        answer = await runHelper(["act", String(pid), role, name]).catch((error) => ({ candidates: [], error }));
        return answer.done;
      },
      { timeoutMs, what: `a showing, enabled ${role} "${name}" to press` },
    );
  } catch (error) {
    const seen = answer.candidates.map((n) => `${n.name} [${n.states.join(" ")}]`).join(", ");
    throw new Error(`${error.message} (${answer.error ?? `seen: ${seen}`})`);
  }
}
