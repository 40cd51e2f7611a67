// The web interface in the real window with the simulated iPhone as its device worker: the frame in
// both themes, the top bar following the phone, and the restore dialog's "Cancel".
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { alive, buildShellApp, makeWorld, sleep } from "../lib/shell-app.mjs";
import { READY_DEVICE, launchUser } from "../lib/user.mjs";

// The texts the page shows in one look: the top bar's two parts, the theme and the dialog.
const LOOK = `
  return {
    theme: document.documentElement.dataset.theme ?? null,
    status: text(".topbar-status"),
    device: text(".topbar-device"),
    online: document.querySelector(".status-dot")?.classList.contains("is-online") ?? null,
    themeButton: document.querySelector(".topbar-actions .icon-button")?.getAttribute("aria-label") ?? null,
    banner: text(".active-banner"),
    buttons: [...document.querySelectorAll(".restore-dialog button")].map((b) => b.textContent.trim()).join("|"),
    dialog: text(".restore-dialog"),
    guide: Boolean(document.querySelector(".onboarding")),
    background: getComputedStyle(document.body).backgroundColor,
  };`;
const launch = (world) => launchUser(world, { look: LOOK });

before(buildShellApp);

describe("the interface frame with a simulated iPhone", () => {
  const world = makeWorld();
  let run;
  before(async () => {
    run = await launch(world);
  });
  after(async () => {
    if (run) await run.close();
    await world.remove();
  });

  test("renders in both themes, switched with the top bar's theme button", async () => {
    await run.closeGuide();
    const dark = await run.waitForLook((l) => l.device === READY_DEVICE, "the ready phone in the top bar");
    assert.equal(dark.theme, "dark", "the first start is dark");
    assert.equal(dark.status, "Prepare developer services");
    assert.equal(dark.online, true);
    assert.equal(dark.themeButton, "Use light theme");
    await run.settled(".page-stage");
    await run.screenshot("interface-dark.png");

    await run.session.click('.topbar-actions button[aria-label="Use light theme"]');
    const light = await run.waitForLook((l) => l.theme === "light", "the light theme");
    assert.equal(light.themeButton, "Use dark theme");
    assert.notEqual(light.background, dark.background, "the page's colours follow the theme");
    assert.equal(light.device, READY_DEVICE);
    assert.equal(await run.session.eval(`return localStorage.getItem("quorvane.theme.v1");`), "light");
    await run.settled(".app-frame");
    await run.screenshot("interface-light.png");

    // Back to dark, as the next tests expect nothing of the theme.
    await run.session.click('.topbar-actions button[aria-label="Use dark theme"]');
    await run.waitForLook((l) => l.theme === "dark", "the dark theme again");
  });

  test("the top bar follows the phone as the next status poll finds it", async () => {
    const cases = [
      { scenario: { phones: [{ locked: true }] }, status: "Unlock your iPhone", online: true },
      { scenario: { phones: [] }, status: "Connect your iPhone", device: "No iPhone connected", online: false },
      { scenario: {}, status: "Prepare developer services", device: READY_DEVICE, online: true },
    ];
    for (const { scenario, status, device, online } of cases) {
      world.setScenario(scenario);
      // No refresh from the test: the interface's own poll (every 5 s) must notice the change.
      const look = await run.waitForLook(
        (l) => (status === undefined || l.status === status) && (device === undefined || l.device === device),
        `the top bar for ${JSON.stringify(scenario)}`,
      );
      assert.equal(look.online, online, JSON.stringify(look));
    }
  });
});

describe("closing the window while a location is active", () => {
  const world = makeWorld();
  after(() => world.remove());

  test("opens the restore dialog; Cancel keeps the window and the location, Restore and quit clears it", async () => {
    const run = await launch(world);
    try {
      await run.closeGuide();
      await run.waitForLook((l) => l.device === READY_DEVICE, "the ready phone");
      await run.startLocation();
      // The status events bring the simulation to the page.
      await run.waitForLook((l) => l.banner?.includes("Champ de Mars"), "the active banner");

      // A close request from the window, as the window manager's close button raises it.
      await run.session.eval(`setTimeout(() => window.close(), 100);`);
      const asked = await run.waitForLook(
        (l) => l.dialog?.includes("Restore location before quitting?"),
        "the restore dialog",
      );
      assert.match(asked.dialog, /There is an active simulated location on the connected iPhone\./);
      assert.equal(asked.buttons, "Restore and quit|Quit without restoring|Cancel");
      assert.equal(
        await run.session.eval(`return document.activeElement?.textContent.trim();`),
        "Cancel",
        "Cancel takes the first focus",
      );
      await run.settled(".restore-dialog");
      await run.shown(".restore-dialog");
      await run.screenshot("interface-restore-dialog.png");

      await run.session.click(".restore-dialog .button-ghost");
      await run.waitForLook((l) => l.dialog === null, "the dialog to close");
      // Nothing marks an exit that does not come: Cancel gets a moment to end the application.
      await sleep(1_000);
      assert.ok(alive(run.pid), "the application keeps running");
      assert.equal(await run.invoke("framework:window|is_visible").then((r) => r.value), true);
      const look = await run.look();
      assert.match(look.banner, /Simulated location active/);
      assert.equal(look.dialog, null);
      assert.ok(world.markerPresent(), "the recovery marker stays");
      const [phone] = Object.values(world.simState().phones);
      assert.ok(phone.location, "the simulated location stays on the phone");

      // The next close is judged anew; "Restore and quit" then clears the phone and ends the run.
      await run.session.eval(`setTimeout(() => window.close(), 100);`);
      await run.waitForLook((l) => l.dialog?.includes("Restore location before quitting?"), "the restore dialog again");
      await run.session.eval(`setTimeout(() => document.querySelector(".restore-dialog .button-danger").click(), 100);`);
      await waitFor(() => !alive(run.pid), { timeoutMs: 30_000, what: "the application to exit after restoring" });
      assert.equal(world.markerPresent(), false, "the recovery marker is removed");
      const [restored] = Object.values(world.simState().phones);
      assert.equal(restored.location, null, "the phone is back on its real location");
    } finally {
      await run.close();
    }
  });
});
