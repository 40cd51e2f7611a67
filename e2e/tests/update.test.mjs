// Application updates in the real window, against a signed feed on 127.0.0.1: closing the window
// while an update downloads, then the install failing; a held download broken off, in a page rebuilt
// (new window, reload) meanwhile and in the page that asked for it, also with a slow feed; the prompt
// over the connection guide of a first start.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { clickOn, saveScreen } from "../lib/screen.mjs";
import { alive, buildShellApp, makeWorld, sleep, waitForPage } from "../lib/shell-app.mjs";
import { startUpdateFeed, updateKey } from "../lib/update-feed.mjs";
import { launchUser } from "../lib/user.mjs";

const VERSION = "99.0.0";

// What the X display shows, best effort: the page checks above stand without it.
function xDisplayScreenshot(name) {
  try {
    saveScreen(name);
  } catch {
    // no screenshot taken
  }
}

// A suite of one test with a world and a signed feed that offers VERSION of its own, made before
// it and ended after: `body` gets the application started as a user meets it, closed after.
function feedTest(suiteName, testName, body) {
  describe(suiteName, { skip: updateKey ? false : "no update key: run through e2e/run" }, () => {
    const suite = { world: makeWorld(), feed: null };
    before(async () => {
      buildShellApp();
      suite.feed = await startUpdateFeed({ version: VERSION });
    });
    after(async () => {
      await suite.feed?.close();
      await suite.world.remove();
    });
    test(testName, async () => {
      const run = await launchUser(suite.world);
      try {
        await body(run, suite.feed);
      } finally {
        await run.close();
      }
    });
  });
}

// The page usable, as before an update and after a failed one: the ready phone, its developer
// services still to prepare, in the top bar and the Map panel, and a start offered.
async function pageUsable(run, what) {
  await run.waitForText(".topbar-status", (t) => t === "Prepare developer services", `${what}: the top bar's readiness`);
  await run.waitForText(".ready-line", "iPhone ready", `${what}: the Map panel's readiness`);
  await run.pressable("Start fixed", ".session-actions");
  const text = await run.text();
  assert.ok(!text.includes("Checking local services"), `${what}: ${text}`);
}

feedTest(
  "closing the window while an update installs",
  "the window comes back, and its new page learns that the install failed and why Quorvane did not quit",
  async (run, feed) => {
    // The silent check at start offers the update.
    await run.waitForText("body", `Quorvane ${VERSION} is ready`, "the update prompt");
    await run.clickButton("Update now");
    await run.waitForText("body", `Downloading Quorvane ${VERSION}`, "the progress dialog");
    await waitFor(() => feed.downloadsStarted() > 0, { what: "the archive download" });

    // The user closes the window: no restore is needed, so the page lets it close, and the
    // exit is held back because the update is installing.
    const handle = await run.session.call("GET", "/window");
    await run.session.run(`setTimeout(() => window.close(), 50); return null;`);
    // The window that comes back is made when the exit is refused. The install fails at once,
    // while its page is still starting: what the page is told arrives in the order it was told.
    await waitFor(
      async () => {
        try {
          return (await run.session.call("GET", "/window/handles")).some((h) => h !== handle);
        } catch {
          return false;
        }
      },
      { timeoutMs: 30_000, what: "the window to come back" },
    );
    feed.failDownload();
    await run.followNewWindow(handle);
    assert.ok(alive(run.pid), "Quorvane stays open while the update installs");

    const why = "Quorvane did not quit because it was installing an app update.";
    await run.waitForText("body", why, "the new page to learn why Quorvane did not quit");
    await run.waitForText("body", "The update failed: The signed update could not be downloaded", "the install failure");
    // Nothing told earlier overtakes it: the failure stays on screen a while later.
    await sleep(1_500);
    const text = await run.text();
    assert.ok(text.includes(`${why} The update failed: The signed update could not be downloaded`), text);
    assert.equal(run.exitStatus(), null);
    // The dialog that says so is what the window shows on top once its entrance has run.
    await waitFor(
      async () =>
        run.session.eval(`
          const dialog = [...document.querySelectorAll("[role=dialog]")].find(
            (d) => d.querySelector("h2")?.textContent === "Quorvane did not quit");
          if (!dialog || getComputedStyle(dialog).opacity !== "1") return false;
          const box = dialog.getBoundingClientRect();
          return dialog.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));`),
      { timeoutMs: 10_000, what: "the dialog to show on top" },
    );
    await run.shown(".restore-dialog");
    xDisplayScreenshot("update-install-failed-after-close-x11.png");
  },
);

// Rebuilds the page as a user can during an install: "a new window" (the closed window's exit is
// refused for the install, and the window comes back with a new page) or "a reload"; anything else
// leaves it as it is. The old page is marked, so that a loaded machine's late reload is not taken for
// the new page.
async function rebuildPage(run, how) {
  if (how === "a new window") {
    const handle = await run.session.call("GET", "/window");
    await run.session.run(`setTimeout(() => window.close(), 50); return null;`);
    await run.followNewWindow(handle);
  } else if (how === "a reload") {
    await run.session.run(`window.__pageBeforeReload = true; setTimeout(() => location.reload(), 50); return null;`);
    await waitFor(
      async () => {
        try {
          return (await run.session.eval(`return window.__pageBeforeReload === undefined;`)) === true;
        } catch {
          return false;
        }
      },
      { timeoutMs: 30_000, what: "the reload" },
    );
    await waitForPage(run.session);
  }
}

// The progress dialog as the rebuilt page shows it, once its entrance has run.
const progressShown = (run, title, copy, what) =>
  waitFor(
    async () => {
      const shown = await run.session.eval(`
        const dialog = document.querySelector(".update-progress-dialog");
        if (!dialog || getComputedStyle(dialog).opacity !== "1") return null;
        return { title: dialog.querySelector("h2").textContent, copy: dialog.querySelector(".update-progress-copy").textContent };`);
      return shown !== null && shown.title === title && copy(shown.copy);
    },
    { timeoutMs: 30_000, what },
  );

feedTest(
  "a page rebuilt while an update installs",
  "shows the held download with its progress, after a new window and a reload, then its failure, and is usable again",
  async (run, feed) => {
    await run.waitForText("body", `Quorvane ${VERSION} is ready`, "the update prompt");
    await run.clickButton("Update now");
    await waitFor(() => feed.downloadsStarted() > 0, { what: "the archive download" });
    await rebuildPage(run, "a new window");

    // The download is held at its first bytes: the new window's page shows it with its share.
    const downloading = `Downloading Quorvane ${VERSION}\u2026`;
    const share = (copy) => /^\d+%$/.test(copy) && copy !== "0%";
    await progressShown(run, downloading, share, "the held download in the new window");
    let text = await run.text();
    for (const wrong of ["Update now", "Installing and restarting", "No iPhone connected", "could not inspect the connected device"]) {
      assert.ok(!text.includes(wrong), `the rebuilt page says "${wrong}": ${text}`);
    }
    xDisplayScreenshot("update-download-held-after-close-x11.png");

    // A reload rebuilds the page again: the same download, and no more questions to the feed
    // than each page's one check at its start.
    await rebuildPage(run, "a reload");
    await progressShown(run, downloading, share, "the held download after a reload");
    const asked = feed.feedRequests();
    assert.ok(asked <= 3, `the feed was asked ${asked} times by three pages`);
    await sleep(12_000);
    assert.equal(feed.feedRequests(), asked, "nothing asked the feed while the download was held");

    feed.failDownload();
    await run.waitForText(".update-prompt", "Quorvane could not finish the update", "the failure", 60_000);
    text = await run.text();
    assert.ok(text.includes("The signed update could not be downloaded"), text);
    assert.ok(!text.includes("Update now"), `the failed update is offered again: ${text}`);
    assert.ok(!text.includes(`Quorvane ${VERSION} is ready`), text);
    await run.shown(".update-prompt");
    // The device check the rebuilt page made at its start was refused while the install ran: it
    // is made now, and the page learns the phone and its local services.
    await pageUsable(run, "the rebuilt page");
    xDisplayScreenshot("update-download-failed-after-reload-x11.png");
  },
);

// A slow feed: a rebuilt page's own update check is still waiting for it when the held download is
// broken off, at moments from at once to two seconds after the page is rebuilt. Whether the install
// ended before that check reached the backend, while the feed was asked or after it answered, the
// page learns that no install runs any more and is usable. Each round starts an update from the page
// the last one left: after a failure its prompt offers a new check, which finds the update again.
const SLOW_FEED_MS = 3_000;
const BREAKS_MS = [0, 1_000, 2_000];

async function brokenDownloads(run, feed, rebuilds) {
  await run.waitForText("body", `Quorvane ${VERSION} is ready`, "the update prompt");
  await pageUsable(run, "before the update");
  feed.setFeedDelay(SLOW_FEED_MS);
  for (const how of rebuilds) {
    for (const breakMs of BREAKS_MS) {
      const what = `rebuilt by ${how}, the download broken ${breakMs} ms later`;
      const offered = await run.waitForText(".update-prompt", (t) => /Update now|Try again/.test(t), `${what}: the prompt`);
      if (offered.includes("Try again")) await run.press("Try again", ".update-prompt");
      await run.press("Update now", ".update-prompt");
      await waitFor(() => feed.downloadsStarted() > 0, { what: `${what}: the archive download` });
      await rebuildPage(run, how);
      await sleep(breakMs);
      feed.failDownload();
      if (how === "a new window") {
        // The exit the closed window asked for was refused for the install: the new page says so.
        await run.waitForText("body", "Quorvane did not quit because it was installing an app update.", `${what}: why`);
        await run.press("Cancel", ".restore-dialog");
      }
      // The page offers the update again or says that it failed; no download is shown as running.
      await waitFor(
        () =>
          run.session.eval(
            `const prompt = document.querySelector(".update-prompt")?.innerText ?? "";
             return document.querySelector(".update-progress-dialog") === null && args.some((t) => prompt.includes(t));`,
            "Quorvane could not finish the update",
            `Quorvane ${VERSION} is ready`,
          ),
        { timeoutMs: 30_000, what: `${what}: the prompt without the progress dialog` },
      );
      await pageUsable(run, what);
    }
  }
}

feedTest(
  "a download broken off soon after the page is rebuilt, with a slow feed",
  "the rebuilt page learns that the install ended and is usable, after a new window and after a reload",
  async (run, feed) => {
    await brokenDownloads(run, feed, ["a new window", "a reload"]);
    xDisplayScreenshot("update-slow-feed-rebuilt-x11.png");
  },
);

feedTest(
  "a download broken off in the page that asked for it, with a slow feed",
  "the page is usable after each failure",
  async (run, feed) => {
    await brokenDownloads(run, feed, ["no rebuild"]);
  },
);

feedTest(
  "a held download that fails in the page that asked for it",
  "shows the failure, and the page stays usable",
  async (run, feed) => {
    await run.waitForText("body", `Quorvane ${VERSION} is ready`, "the update prompt");
    await pageUsable(run, "before the update");
    await run.clickButton("Update now");
    await run.waitForText("body", `Downloading Quorvane ${VERSION}`, "the progress dialog");
    await waitFor(() => feed.downloadsStarted() > 0, { what: "the archive download" });

    feed.failDownload();
    await run.waitForText(".update-prompt", "Quorvane could not finish the update", "the failure", 60_000);
    await run.shown(".update-prompt");
    await pageUsable(run, "the page that asked");
    xDisplayScreenshot("update-download-failed-x11.png");
  },
);

feedTest(
  "the update prompt over the connection guide",
  "a real click on Later closes the prompt and leaves the guide open",
  async (run) => {
    // A first start: the guide opens, and the silent check offers the update above it.
    await run.present(".onboarding");
    await run.waitForText(".update-prompt", `Quorvane ${VERSION} is ready`, "the update prompt");
    await run.settled(".update-prompt");
    // What the user sees at the button is the prompt, drawn over the guide's scrim.
    await run.shown(".update-prompt", { drawn: true });
    xDisplayScreenshot("update-prompt-over-guide-x11.png");
    await clickOn(run, ".update-prompt button", { text: "Later" });
    await waitFor(() => run.session.eval(`return document.querySelector(".update-prompt") === null;`), {
      timeoutMs: 10_000,
      what: "the prompt to close on a click of Later",
    });
    assert.ok(await run.session.eval(`return document.querySelector(".onboarding") !== null;`), "the guide stays open");
    xDisplayScreenshot("update-prompt-later-over-guide-x11.png");
  },
);
