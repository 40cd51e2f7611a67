// The installed application: two releases made by scripts/release, the older one installed with
// `cmake --install` into a temporary prefix and run from there with the simulated iPhone. Its window
// carries the desktop entry's class; it finds the newer release in the signed feed served on
// 127.0.0.1, installs it from the page and comes back as the newer version from the same prefix,
// with the old device worker stopped before the restart.
//
// A release build admits no WebDriver, so the test uses the window as a user and assistive
// technology do: its accessibility tree over the AT-SPI bus (e2e/lib/a11y.mjs), X input and the X
// display. Started as WebKitWebDriver starts a browser, with "--automation", a release build opens
// no automation session, while a test build does.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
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
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { a11yTree, enabled, press, said, showing, waitForNode } from "../lib/a11y.mjs";
import { artifacts, waitFor } from "../lib/app.mjs";
import { windowOf, xdotool, screenPng } from "../lib/screen.mjs";
import { alive, makeWorld, shellAppBinary, sleep } from "../lib/shell-app.mjs";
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

// Starts the application of `world` as a user does, with `args` (which a release build does not
// read), and answers the run once its window shows its page on the accessibility bus.
async function launchInstalled(world, args = []) {
  rmSync(world.pidFile, { force: true });
  rmSync(world.exitFile, { force: true });
  spawn(world.launcher, args, { env: world.env, stdio: "ignore" });
  await waitFor(() => existsSync(world.pidFile) && readFileSync(world.pidFile, "utf8").trim() !== "", {
    timeoutMs: 10_000,
    what: "the launcher to start the application",
  });
  const run = runOf(world);
  await waitForNode(run.pid, (n) => n.role === "document web", "the page in the window", { timeoutMs: 60_000 });
  return run;
}

// The application that the launcher of `world` started last.
function runOf(world) {
  const pid = Number(readFileSync(world.pidFile, "utf8"));
  return {
    pid,
    // The exit status once the application has ended, else null.
    exitStatus: () => (existsSync(world.exitFile) ? Number(readFileSync(world.exitFile, "utf8")) : null),
    async close() {
      if (alive(pid)) process.kill(pid, "SIGTERM");
      try {
        await waitFor(() => !alive(pid), { timeoutMs: 10_000, what: "the application to end" });
      } catch {
        process.kill(pid, "SIGKILL");
        await waitFor(() => !alive(pid), { timeoutMs: 10_000, what: "the killed application to end" });
      }
    },
  };
}

// A first start opens the connection guide; the user closes it to reach the frame.
async function closeGuide(pid) {
  const guideOpen = async () =>
    (await a11yTree(pid))?.some((n) => n.name === "Close connection guide" && showing(n)) ?? true;
  // A press during the guide's entrance may be lost: press again until it has gone.
  await waitFor(
    async () => {
      if (!(await guideOpen())) return true;
      await press(pid, "Close connection guide", { timeoutMs: 0 }).catch(() => {});
      await sleep(500);
      return !(await guideOpen());
    },
    { timeoutMs: 20_000, what: "the connection guide to close" },
  );
}

// The Settings page with its version line.
async function openSettings(pid) {
  await closeGuide(pid);
  await press(pid, "Settings");
  // The version line closes the page, below the fold of the window.
  const line = await waitForNode(pid, (n) => /^Quorvane \d+\.\d+\.\d+$/.test(said(n)), "the Settings page's version line", {
    onScreen: false,
  });
  return said(line);
}

// Whether anything accepts a connection at "host:port".
function listening(address) {
  const [host, port] = address.split(":");
  return new Promise((answer) => {
    const socket = connect({ host, port: Number(port) });
    socket.once("connect", () => {
      socket.destroy();
      answer(true);
    });
    socket.once("error", () => answer(false));
  });
}

// The menu the page opens at a right click in the window of `pid`: the names of its items. The
// click goes to the window's lower right corner, away from the guide's buttons.
async function contextMenuOf(pid) {
  const { x, y, width, height } = windowOf(pid);
  xdotool("mousemove", "--sync", String(x + width - 40), String(y + height - 40), "click", "3");
  const items = (tree) => tree.filter((n) => n.role === "menu item" && showing(n)).map((n) => n.name);
  try {
    await waitForNode(pid, (n) => n.role === "menu item", "the context menu", { timeoutMs: 20_000 });
    return items(await a11yTree(pid));
  } finally {
    xdotool("key", "Escape");
  }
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
    assert.deepEqual(files, ["latest.json", archive, `${archive}.minisig`, `${archive}.sha256`].sort());
    execFileSync("sha256sum", ["--check", "--quiet", `${archive}.sha256`], { cwd: join(releases, "0.5.0") });
    const listing = execFileSync("tar", ["-tzf", join(releases, "0.5.0", archive)], { encoding: "utf8" });
    assert.deepEqual(
      listing.split("\n").filter(Boolean).sort(),
      ["./", `./${ID}.metainfo.xml`, "./quorvane"],
      "only the application directory",
    );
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

  // WebKitWebDriver starts a browser with "--automation" and an inspector address in
  // WEBKIT_INSPECTOR_SERVER, where it then looks for the automation session.
  const builds = [
    { build: "a test build", binary: shellAppBinary, automation: true },
    { build: "the installed release build", binary: join(prefix, "bin/quorvane"), automation: false },
  ];
  for (const { build, binary, automation } of builds) {
    test(`${build} started with --automation ${automation ? "admits" : "admits no"} WebDriver and developer tools`, async () => {
      const other = makeWorld();
      other.env.QUORVANE_E2E_REAL_APP = binary;
      const driver = await startDriver({ env: other.env });
      let started = null;
      try {
        const session = Session.create(
          driver,
          { pageLoadStrategy: "none", "webkitgtk:browserOptions": { binary: other.launcher, args: ["--automation"] } },
          120_000,
        ).then(
          (value) => ({ value }),
          (error) => ({ error }),
        );
        await waitFor(() => existsSync(other.pidFile) && readFileSync(other.pidFile, "utf8").trim() !== "", {
          timeoutMs: 30_000,
          what: "the driver to start the application",
        });
        started = runOf(other);
        const { pid } = started;
        assert.ok(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes("--automation"));
        // The window starts either way, as the user sees it.
        await waitForNode(pid, (n) => n.name === "Close connection guide", "the page in the window", { timeoutMs: 60_000 });
        const inspector = readFileSync(`/proc/${pid}/environ`, "utf8")
          .split("\0")
          .find((v) => v.startsWith("WEBKIT_INSPECTOR_SERVER="))
          ?.split("=")[1];
        assert.ok(inspector, "the driver gave the application an inspector address");
        assert.equal(await listening(inspector), automation, `an inspector server at ${inspector}`);

        const menu = await contextMenuOf(pid);
        assert.ok(menu.length > 0, "the page's context menu opened");
        assert.equal(menu.includes("Inspect Element"), automation, `the context menu: ${menu.join(", ")}`);

        if (automation) {
          const { value, error } = await session;
          assert.ok(value, `the driver's session: ${error?.message}`);
          await value.delete();
        } else {
          // The driver waits on for an address where nothing listens: no session comes.
          const outcome = await Promise.race([session, sleep(5_000).then(() => ({ pending: true }))]);
          assert.ok(!outcome.value, "no automation session");
          assert.ok(alive(pid), "the application runs on without the driver");
        }
      } finally {
        await driver.stop();
        if (started) await started.close();
        await other.remove();
      }
    });
  }

  test("runs from the prefix: its window carries the desktop entry's class and shows the phone", async () => {
    world = makeWorld();
    world.env.QUORVANE_E2E_REAL_APP = join(prefix, "bin/quorvane");
    run = await launchInstalled(world);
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

    await waitForNode(run.pid, (n) => n.name === "Close connection guide", "the connection guide of a first start");
    const earlier = grabDisplay();
    await closeGuide(run.pid);
    // The top bar's device line is not on the accessibility bus; the Devices page names the phone.
    await press(run.pid, "Devices");
    await waitForNode(run.pid, (n) => n.role === "heading" && said(n) === "Quorvane Test iPhone", "the simulated phone");
    await screenshotDisplay("installed-window.png", earlier);
  });

  test("checks, installs the signed 0.5.0 from the page and comes back as 0.5.0 from the same prefix", async () => {
    const { pid } = run;
    const earlier = grabDisplay();
    assert.equal(await openSettings(pid), "Quorvane 0.4.0");
    // The page's check at start may have found the update already; otherwise the user asks.
    const offered = "Quorvane 0.5.0 is available.";
    const tree = await a11yTree(pid);
    if (!tree.some((n) => showing(n) && said(n) === offered)) await press(pid, "Check for updates");
    await waitForNode(pid, (n) => said(n) === offered, "the offered update");
    assert.ok(feed.served.includes(FEED_PATH), "the check read the feed");
    const prompt = (n) => n.role === "heading" && said(n) === "Quorvane 0.5.0 is ready";
    if (!(await a11yTree(pid)).some((n) => showing(n) && prompt(n))) await press(pid, "View update");
    await waitForNode(pid, prompt, "the update prompt");
    await waitForNode(
      pid,
      (n) => n.role === "push button" && n.name === "Update now" && enabled(n),
      "Update now to be allowed",
    );
    const oldWorkers = workersOf(world, pid);
    assert.ok(oldWorkers.length > 0, "a worker runs before the update");
    await screenshotDisplay("installed-update-prompt.png", earlier);

    await press(pid, "Update now");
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

    // The restarted window joins the accessibility bus again under the same process.
    await waitForNode(pid, (n) => n.role === "document web", "the restarted window's page", { timeoutMs: 60_000 });
    const restarted = grabDisplay();
    assert.equal(await openSettings(pid), "Quorvane 0.5.0");
    await press(pid, "Check for updates");
    await waitForNode(pid, (n) => said(n) === "Quorvane 0.5.0 is up to date.", "the check after the update");
    await screenshotDisplay("installed-after-update.png", restarted);
    assert.deepEqual(
      readdirSync(join(prefix, "lib/quorvane")).sort(),
      [`${ID}.metainfo.xml`, "quorvane"],
      "no staging left, no worker installed",
    );
    assert.match(
      readFileSync(join(prefix, "share/metainfo", `${ID}.metainfo.xml`), "utf8"),
      /<release version="0\.5\.0"/,
      "the desktop's metadata names the installed version",
    );
  });
});
