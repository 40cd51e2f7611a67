// The application shell in the real window, with the simulated iPhone as its device worker: the
// command surface, the status events and the whole quit protocol, including the window "main"
// coming back when an exit is held with no window left.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { waitFor } from "../lib/app.mjs";
import { START_REQUEST, alive, buildShellApp, makeWorld, shellAppBinary, sleep } from "../lib/shell-app.mjs";
import { launchUser } from "../lib/user.mjs";

async function startSimulation(run) {
  for (const command of ["refresh_device", "prepare_device"]) {
    const result = await run.invoke(command);
    assert.ok(result.ok, `${command}: ${result.reason}`);
  }
  const started = await run.invoke("start_simulation", { request: START_REQUEST });
  assert.ok(started.ok, `start_simulation: ${started.reason}`);
  assert.equal(started.value.phase, "locationActive");
  assert.equal(started.value.restoreRequired, true);
}

function simulatedLocation(world) {
  const [phone] = Object.values(world.simState().phones);
  return phone.location;
}

before(buildShellApp);

describe("the shell with a simulated iPhone", () => {
  test("refresh_device answers a status, the status events arrive, a second launch hands over", async () => {
    const world = makeWorld();
    const run = await launchUser(world);
    try {
      const seen = await run.session.eval(`
        window.__statuses = [];
        await window.__QUORVANE_SHELL__.listen("quorvane://status", (s) => window.__statuses.push(s));`);
      assert.equal(seen, null);
      const result = await run.invoke("refresh_device");
      assert.ok(result.ok, result.reason);
      assert.equal(result.value.phase, "ready");
      assert.equal(result.value.restoreRequired, false);
      assert.equal(result.value.device.name, "Quorvane Test iPhone");
      assert.equal("udid" in result.value.device, false, "the raw identifier stays in the backend");
      const phases = await run.session.eval(`return window.__statuses.map((s) => s.phase);`);
      assert.ok(phases.includes("deviceDetected"), JSON.stringify(phases));
      assert.equal(phases.at(-1), "ready");

      // A second launch hands over to this instance and ends at once.
      const second = spawnSync(shellAppBinary, [], { env: world.env, timeout: 20_000 });
      assert.equal(second.status, 0, String(second.stderr));
      assert.ok(alive(run.pid));
      // So does one whose lock file no longer says where the instance listens: it is found by
      // its socket.
      writeFileSync(join(world.dirs.runtime, "app.quorvane.desktop", "instance.lock"), "damaged\n");
      const third = spawnSync(shellAppBinary, [], { env: world.env, timeout: 20_000 });
      assert.equal(third.status, 0, String(third.stderr));
      assert.equal(String(third.stderr), "");
      assert.ok(alive(run.pid));

      const unknown = await run.invoke("Refresh_device");
      assert.deepEqual(unknown, { ok: false, reason: "Command Refresh_device not found" });
      const missing = await run.invoke("start_simulation", {});
      assert.equal(
        missing.reason,
        "invalid args `request` for command `start_simulation`: command start_simulation missing required key request",
      );
    } finally {
      await run.close();
      await world.remove();
    }
  });
});

describe("messages from the page that no interface sends", () => {
  test("a message nested a million deep, a name of a megabyte and one that is not Unicode get errors about them", async () => {
    const world = makeWorld();
    const run = await launchUser(world);
    try {
      const answers = await run.session.eval(`
        const shell = window.__QUORVANE_SHELL__;
        const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ type: typeof error, error }));
        // The bridge writes each call with JSON.stringify: swapped for one call, it posts a message
        // with this page's token and arguments no script could write, nested a million deep.
        const stringify = JSON.stringify;
        JSON.stringify = (message) => {
          JSON.stringify = stringify;
          const head = stringify({ token: message.token, command: message.command });
          const depth = 1000000;
          return head.slice(0, -1) + ',"args":{"profile":' + "[".repeat(depth) + "]".repeat(depth) + '},"channels":[]}';
        };
        const deep = await settle(shell.invoke("configure_timeouts", {}));
        const huge = await settle(shell.invoke("x".repeat(1 << 20)));
        const lone = await settle(shell.invoke("refresh_device" + String.fromCharCode(0xd800)));
        const after = await settle(shell.invoke("configure_timeouts", { profile: "patient" }));
        return { deep, huge, lone, after };`);
      assert.deepEqual(answers.deep, {
        type: "string",
        error: "invalid args `profile` for command `configure_timeouts`: the value is nested more than 256 levels deep",
      });
      assert.deepEqual(answers.huge, { type: "string", error: `Command ${"x".repeat(64)}\u2026 not found` });
      assert.deepEqual(answers.lone, { type: "string", error: "Command refresh_device\uFFFD not found" });
      assert.deepEqual(answers.after, { value: null }, "the backend still answers");
      assert.ok(alive(run.pid));
    } finally {
      await run.close();
      await world.remove();
    }
  });
});

describe("quitting with a simulated location on the phone", () => {
  const world = makeWorld();
  after(() => world.remove());

  test("a start, then the window's end, brings window main back asking whether to restore", async () => {
    const run = await launchUser(world);
    try {
      await startSimulation(run);
      assert.ok(world.markerPresent());
      const handle = await run.session.call("GET", "/window");
      // Destroying the window raises no close request: the exit request reaches the shell, which
      // holds it, shows window main again and emits "quorvane://quit-requested" to its new page.
      await run.session.run(`window.__QUORVANE_SHELL__.destroyWindow(); return null;`).catch(() => {});
      await run.followNewWindow(handle);
      await run.waitForText("body", "Restore location before quitting?", "the restore dialog of the new page");
      assert.ok(alive(run.pid));
      assert.equal(run.exitStatus(), null);
      await run.settled(".restore-dialog");
      await run.shown(".restore-dialog");
      await run.screenshot("shell-restore-dialog.png");

      // Quit without restoring: the worker closes, the marker stays, the process exits 0.
      await run.clickButton("Quit without restoring");
      assert.equal(await run.waitForExit(), 0);
      assert.ok(world.markerPresent(), "the recovery marker stays");
      assert.ok(simulatedLocation(world), "the simulated location stays on the phone");
      assert.ok(world.simLog().some((e) => e.event === "request" && e.method === "shutdown"));
    } finally {
      await run.close();
    }
  });

  test("the next launch starts restore-required; restoring then quitting clears the phone and exits 0", async () => {
    const run = await launchUser(world);
    try {
      const result = await run.invoke("refresh_device");
      assert.ok(result.ok, result.reason);
      assert.equal(result.value.restoreRequired, true);

      // Restore and quit, as the page does it: stop, then end the window.
      const handle = await run.session.call("GET", "/window");
      await run.session.run(`window.__QUORVANE_SHELL__.destroyWindow(); return null;`).catch(() => {});
      await run.followNewWindow(handle);
      await run.waitForText("body", "Restore location before quitting?", "the restore dialog");
      await run.clickButton("Restore and quit");
      assert.equal(await run.waitForExit(), 0);
      assert.equal(world.markerPresent(), false, "the recovery marker is removed");
      assert.equal(simulatedLocation(world), null, "the phone is back on its real location");
    } finally {
      await run.close();
    }
  });
});

describe("an exit while the quit task runs", () => {
  // The worker ignores the end of its input, so the graceful stop of the quit task takes a while.
  const world = makeWorld({ scenario: { process: { ignore_eof: true } } });
  after(() => world.remove());

  test("is held silently and the quit still ends with status 0", async () => {
    const run = await launchUser(world);
    try {
      assert.ok((await run.invoke("refresh_device")).ok);
      await run.session.eval(`
        window.__quitEvents = [];
        for (const name of ["quorvane://quit-requested", "quorvane://quit-error"]) {
          await window.__QUORVANE_SHELL__.listen(name, (p) => window.__quitEvents.push([name, p]));
        }`);
      process.kill(run.pid, "SIGTERM"); // an exit request: the quit task starts
      await waitFor(() => world.simLog().some((e) => e.event === "eof" && e.action === "ignored"), {
        what: "the quit task to close the worker's input",
      });
      process.kill(run.pid, "SIGTERM"); // a second exit request while the task runs
      // Nothing marks an exit that does not come: the request gets a moment to end the application.
      await sleep(1_000);
      assert.ok(alive(run.pid), "the second request did not end the application");
      assert.deepEqual(await run.session.eval(`return window.__quitEvents;`), []);
      assert.equal(await run.waitForExit(), 0);
    } finally {
      await run.close();
    }
  });
});
