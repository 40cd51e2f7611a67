// Starts the application under test through WebKitWebDriver, in a private home, data and runtime
// directory, with the automation switch.
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { TEST_BUILD_ENV } from "./stubs.mjs";
import { Session, startDriver } from "./webdriver.mjs";

const root = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const appBinary =
  process.env.QUORVANE_E2E_APP || join(root, "build/e2e/tests/desktop/quorvane_desktop_demo");
export const artifacts = process.env.QUORVANE_E2E_ARTIFACTS || join(root, "e2e/artifacts");

export function privateDirs() {
  const base = mkdtempSync(join(tmpdir(), "quorvane-e2e-"));
  const dirs = {
    base,
    home: join(base, "home"),
    data: join(base, "data"),
    runtime: join(base, "runtime"),
  };
  mkdirSync(dirs.home);
  mkdirSync(dirs.data);
  mkdirSync(dirs.runtime, { mode: 0o700 });
  dirs.env = {
    ...process.env,
    ...TEST_BUILD_ENV,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_CONFIG_HOME: join(dirs.home, ".config"),
    XDG_CACHE_HOME: join(dirs.home, ".cache"),
  };
  return dirs;
}

// Resolves once the page's bridge exists (the page has run its first script).
// A script started while the first document is still being replaced can lose its answer, so each
// probe gets a short time limit.
async function waitForShell(session) {
  const deadline = Date.now() + 60_000;
  await session.setScriptTimeout(2_000);
  for (;;) {
    try {
      const result = await session.call("POST", "/execute/sync", {
        script: `return typeof window.__QUORVANE_SHELL__ === "object" && document.readyState === "complete";`,
        args: [],
      }, 5_000);
      if (result === true) break;
    } catch {
      // not there yet
    }
    if (Date.now() > deadline) throw new Error("the page bridge never appeared");
    await new Promise((r) => setTimeout(r, 200));
  }
  await session.setScriptTimeout(60_000);
}

function childrenOf(pid) {
  try {
    return execFileSync("pgrep", ["-P", String(pid)], { encoding: "utf8" })
      .split("\n")
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

// `dirs` (from privateDirs()) lets a test prepare the user's directories first.
export async function launchApp({ args = [], binary = appBinary, dirs = privateDirs() } = {}) {
  const driver = await startDriver({ env: dirs.env });
  let session;
  try {
    // The window loads its page before the driver attaches, so the driver would wait for a load
    // it never sees: the harness waits for the page bridge itself instead.
    session = await Session.create(driver, {
      pageLoadStrategy: "none",
      "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
    });
    await waitForShell(session);
  } catch (error) {
    await driver.stop();
    throw new Error(`${error.message}\n--- driver and application output ---\n${driver.output}`);
  }
  const pids = childrenOf(driver.child.pid);
  return {
    session,
    driver,
    dirs,
    binary,
    pids,
    output: () => driver.output,
    async close() {
      await session.delete();
      await driver.stop();
      for (const pid of pids) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      try {
        rmSync(dirs.base, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch {
        // a web process may still be writing its caches
      }
    },
  };
}

export async function waitFor(predicate, { timeoutMs = 10_000, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
