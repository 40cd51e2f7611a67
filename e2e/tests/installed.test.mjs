// The installed application: two releases made by scripts/release, the older one installed with
// `cmake --install` into a temporary prefix and run from there with the simulated iPhone. Its window
// carries the desktop entry's class; it finds the newer release in the signed feed served on
// 127.0.0.1, installs it from the page and comes back as the newer version from the same prefix,
// with the old device worker stopped before the restart.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  createReadStream,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { artifacts, waitFor } from "../lib/app.mjs";
import { alive, launchShell, makeWorld, sleep, waitForPage } from "../lib/shell-app.mjs";
import { screenPng } from "../lib/screen.mjs";
import { PORT_BASE, STUB_PORTS } from "../lib/stubs.mjs";
import { Session, startDriver } from "../lib/webdriver.mjs";

const root = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const FEED_PORT = PORT_BASE + 4;
const FEED_PATH = "/releases/updater/v2/latest.json";
const ID = "app.quorvane.desktop";
// One tree for both releases: the second changes only the version.
const releaseBuild = process.env.QUORVANE_E2E_RELEASE_BUILD || join(root, "build/e2e-release");

const work = mkdtempSync(join(tmpdir(), "quorvane-installed-"));
const prefix = join(work, "prefix");
const releases = join(work, "releases");

function release(version, key, pubkey) {
  execFileSync(
    join(root, "scripts/release"),
    [
      "--version", version,
      "--url", `http://127.0.0.1:${FEED_PORT}/releases/${version}`,
      "--notes", `Quorvane ${version} for the end-to-end test`,
      "--out", join(releases, version),
      "--build", releaseBuild,
      "--",
      `-DQUORVANE_GEOCODING_ORIGIN=http://127.0.0.1:${STUB_PORTS.geocoding}`,
      `-DQUORVANE_ROUTING_ORIGIN=http://127.0.0.1:${STUB_PORTS.routing}`,
      `-DQUORVANE_STYLE_ORIGIN=http://127.0.0.1:${STUB_PORTS.style}`,
      `-DQUORVANE_TILE_ORIGIN=http://127.0.0.1:${STUB_PORTS.tiles}`,
      `-DQUORVANE_UPDATE_ENDPOINT=http://127.0.0.1:${FEED_PORT}${FEED_PATH}`,
      `-DQUORVANE_UPDATE_PUBKEY=${pubkey}`,
    ],
    { env: { ...process.env, QUORVANE_RELEASE_SECRET_KEY: key }, stdio: ["ignore", "ignore", "inherit"] },
  );
}

// The feed of `dir` at the endpoint, its archive under /releases/<version>/; every request is noted.
function serveFeed(dir, version) {
  const served = [];
  const server = createServer((request, response) => {
    served.push(request.url);
    const archive = `/releases/${version}/`;
    let file = null;
    if (request.url === FEED_PATH) file = join(dir, "latest.json");
    else if (request.url.startsWith(archive) && !request.url.slice(archive.length).includes("/"))
      file = join(dir, decodeURIComponent(request.url.slice(archive.length)));
    if (!file || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": file.endsWith(".json") ? "application/json" : "application/gzip" });
    createReadStream(file).pipe(response);
  });
  return new Promise((ready, fail) => {
    server.on("error", fail);
    server.listen(FEED_PORT, "127.0.0.1", () => ready({ served, close: () => new Promise((r) => server.close(r)) }));
  });
}

// The X display as the user sees it.
const grabDisplay = screenPng;

// Saves the display once the window shows a change from `earlier` (taken before the user's action)
// and has finished painting it: the window paints a moment after the page changes, several seconds
// later on a busy machine, where a transition can also rest on one frame for a second or two; so
// the display must stay the same for four seconds. A window that never shows the change fails.
async function screenshotDisplay(name, earlier) {
  mkdirSync(artifacts, { recursive: true });
  let last = grabDisplay();
  let unchanged = 0;
  for (let attempt = 0; attempt < 90 && unchanged < 4; attempt += 1) {
    await sleep(1_000);
    const next = grabDisplay();
    unchanged = next.equals(last) && !next.equals(earlier) ? unchanged + 1 : 0;
    last = next;
  }
  writeFileSync(join(artifacts, name), last);
  assert.ok(!last.equals(earlier), `the window never painted what the page shows (${name})`);
}

// The top-level windows with their title and class, from the X server.
function xWindows() {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  return [...tree.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)": \("([^"]*)" "([^"]*)"\)/gm)].map(([, title, name, klass]) => ({
    title,
    name,
    klass,
  }));
}

// The device workers that the process `pid` started, from the simulator's log.
function workersOf(world, pid) {
  if (!existsSync(join(world.sim, "requests.log"))) return [];
  return world.simLog().filter((e) => e.event === "start" && e.ppid === pid).map((e) => e.pid);
}

// A process is gone when it has no entry at all: a worker left as a zombie was never waited for.
function gone(pid) {
  return !existsSync(`/proc/${pid}`);
}

const pageText = (session, css) =>
  session.eval(`return document.querySelector(${JSON.stringify(css)})?.innerText.replace(/\\s+/g, " ").trim() ?? null;`);

async function waitForText(session, css, check, what, timeoutMs = 30_000) {
  let last = null;
  try {
    await waitFor(
      async () => {
        try {
          last = await pageText(session, css);
        } catch {
          last = null;
        }
        return last !== null && check(last);
      },
      { timeoutMs, what },
    );
  } catch (error) {
    throw new Error(`${error.message}; last text of ${css}: ${JSON.stringify(last)}`);
  }
  return last;
}

// A first start opens the connection guide; the user closes it to reach the frame.
async function closeGuide(session) {
  const open = () => session.eval(`return Boolean(document.querySelector(".onboarding"));`);
  // A click during the guide's entrance may be lost: click again until it has gone.
  await waitFor(
    async () => {
      if (!(await open())) return true;
      await session.click('button[aria-label="Close connection guide"]').catch(() => {});
      await sleep(500);
      return !(await open());
    },
    { timeoutMs: 20_000, what: "the connection guide to close" },
  );
}

// The Settings page with its version line.
async function openSettings(session) {
  await closeGuide(session);
  await session.click('.sidebar button[aria-label="Settings"]');
  return waitForText(session, ".settings-about strong", (t) => t.startsWith("Quorvane "), "the Settings page");
}

describe("the installed application", () => {
  let feed;
  let world;
  let run;

  before(
    async () => {
      const keys = join(work, "keys");
      mkdirSync(keys);
      execFileSync("minisign", ["-G", "-W", "-p", join(keys, "test.pub"), "-s", join(keys, "test.key")], { stdio: "ignore" });
      const key = readFileSync(join(keys, "test.key"), "utf8");
      const pubkey = readFileSync(join(keys, "test.pub")).toString("base64");

      release("0.4.0", key, pubkey);
      execFileSync("cmake", ["--install", releaseBuild, "--prefix", prefix], { stdio: "ignore" });
      release("0.5.0", key, pubkey);
      feed = await serveFeed(join(releases, "0.5.0"), "0.5.0");

      world = makeWorld();
      world.env.QUORVANE_E2E_REAL_APP = join(prefix, "bin/quorvane");
      run = await launchShell(world);
    },
    { timeout: 40 * 60_000 },
  );

  after(async () => {
    if (run) await run.close().catch(() => {});
    if (feed) await feed.close();
    if (world) await world.remove();
    rmSync(work, { recursive: true, force: true });
  });

  test("the releases hold the application for this platform, signed, with their feed", () => {
    const files = readdirSync(join(releases, "0.5.0")).sort();
    const archive = files.find((f) => f.endsWith(".tar.gz"));
    assert.match(archive, /^quorvane-0\.5\.0-linux-[a-z0-9_]+\.tar\.gz$/);
    assert.deepEqual(files, ["latest.json", archive, `${archive}.minisig`]);
    const listing = execFileSync("tar", ["-tzf", join(releases, "0.5.0", archive)], { encoding: "utf8" });
    assert.deepEqual(listing.split("\n").filter(Boolean).sort(), ["./", "./quorvane"], "only the application directory");
    const entry = JSON.parse(readFileSync(join(releases, "0.5.0", "latest.json"), "utf8"));
    const platform = archive.slice("quorvane-0.5.0-".length, -".tar.gz".length);
    assert.deepEqual(Object.keys(entry.platforms), [platform]);
    assert.equal(entry.version, "0.5.0");
    assert.equal(entry.platforms[platform].url, `http://127.0.0.1:${FEED_PORT}/releases/0.5.0/${archive}`);
    assert.equal(
      Buffer.from(entry.platforms[platform].signature, "base64").toString(),
      readFileSync(join(releases, "0.5.0", `${archive}.minisig`), "utf8"),
    );
  });

  test("runs from the prefix: its window carries the desktop entry's class and shows the phone", async () => {
    assert.equal(readlinkSync(`/proc/${run.pid}/exe`), join(prefix, "lib/quorvane/quorvane"));
    await waitFor(() => workersOf(world, run.pid).length > 0, {
      timeoutMs: 30_000,
      what: "the installed application to start the simulated worker",
    });

    const entry = readFileSync(join(prefix, "share/applications", `${ID}.desktop`), "utf8");
    const wmClass = entry.match(/^StartupWMClass=(.*)$/m)?.[1];
    const windows = xWindows().filter((w) => w.title === "Quorvane");
    assert.equal(windows.length, 1, JSON.stringify(xWindows()));
    assert.equal(windows[0].klass, wmClass, "the desktop matches the window to its entry by this class");

    await waitForText(run.session, ".onboarding", () => true, "the connection guide of a first start");
    const earlier = grabDisplay();
    await closeGuide(run.session);
    await waitForText(run.session, ".topbar-device", (t) => t.includes("Quorvane Test iPhone"), "the simulated phone");
    await screenshotDisplay("installed-window.png", earlier);
  });

  test("checks, installs the signed 0.5.0 from the page and comes back as 0.5.0 from the same prefix", async () => {
    const { session, pid } = run;
    const earlier = grabDisplay();
    assert.equal(await openSettings(session), "Quorvane 0.4.0");
    // The page's check at start may have found the update already; otherwise the user asks.
    const card = ".settings-update-card";
    const status = await pageText(session, `${card} p`);
    if (!status.includes("0.5.0 is available")) await session.click(`${card} button`);
    await waitForText(session, `${card} p`, (t) => t === "Quorvane 0.5.0 is available.", "the offered update");
    assert.ok(feed.served.includes(FEED_PATH), "the check read the feed");
    if ((await pageText(session, ".update-prompt h2")) === null) await session.click(`${card} button`);
    await waitForText(session, ".update-prompt h2", (t) => t === "Quorvane 0.5.0 is ready", "the update prompt");
    await waitFor(
      () => session.eval(`return document.querySelector(".update-prompt .button-primary")?.disabled === false;`),
      { timeoutMs: 30_000, what: "Update now to be allowed" },
    );
    const oldWorkers = workersOf(world, pid);
    assert.ok(oldWorkers.length > 0, "a worker runs before the update");
    await screenshotDisplay("installed-update-prompt.png", earlier);

    // The inspector address this run was started with; the restarted process opens it again.
    const inspector = readFileSync(`/proc/${pid}/environ`, "utf8")
      .split("\0")
      .find((v) => v.startsWith("WEBKIT_INSPECTOR_SERVER="))
      ?.split("=")[1];
    assert.ok(inspector, "the automation run has an inspector address");

    await session.click(".update-prompt .button-primary");
    await waitFor(() => feed.served.some((u) => u.endsWith(".tar.gz")), { timeoutMs: 30_000, what: "the download" });

    // The same process image is replaced: same pid, the new file at the same path.
    await waitFor(
      () => workersOf(world, pid).some((worker) => !oldWorkers.includes(worker)),
      { timeoutMs: 60_000, what: `the restarted application to start its worker\n${world.appLog()}` },
    );
    assert.ok(alive(pid), "the restart keeps the process");
    assert.equal(readlinkSync(`/proc/${pid}/exe`), join(prefix, "lib/quorvane/quorvane"), "the new file, same prefix");
    assert.equal(run.exitStatus(), null, "the launcher's child never ended");
    for (const worker of oldWorkers)
      assert.ok(gone(worker), `the old device worker ${worker} was stopped (and waited for) before the restart`);

    // A new driver attaches to the restarted process at the same inspector address.
    const driver = await startDriver({ env: { ...world.env, WEBDRIVER_TARGET_ADDR: inspector } });
    try {
      const again = await Session.create(driver, { pageLoadStrategy: "none" });
      await waitForPage(again);
      const restarted = grabDisplay();
      assert.equal(await openSettings(again), "Quorvane 0.5.0");
      await again.click(`${card} button`);
      await waitForText(again, `${card} p`, (t) => t === "Quorvane 0.5.0 is up to date.", "the check after the update");
      await again.eval(`document.querySelector(".settings-about").scrollIntoView({ block: "end" });`);
      await screenshotDisplay("installed-after-update.png", restarted);
      await again.delete();
    } finally {
      await driver.stop();
    }
    assert.deepEqual(readdirSync(join(prefix, "lib/quorvane")), ["quorvane"], "no staging left, no worker installed");
  });
});
