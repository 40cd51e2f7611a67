// The desktop layer in the real window: the page bridge, the policy, events, channels, the
// capability, close requests, the single-instance hand-over and the web view's services.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { appBinary, launchApp, privateDirs, waitFor } from "../lib/app.mjs";
import { grabScreen, saveScreen, windowOf } from "../lib/screen.mjs";
import { STUB_ORIGIN_ENV, startStubs } from "../lib/stubs.mjs";

const SHELL = "const shell = window.__QUORVANE_SHELL__;";

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

describe("the embedded interface", () => {
  let app;
  let stubs;
  before(async () => {
    stubs = await startStubs();
    app = await launchApp();
  });
  after(async () => {
    if (app) await app.close();
    if (stubs) await stubs.close();
  });

  test("the page loads on the application origin under the policy", async () => {
    const { session } = app;
    const page = await session.eval(`
      ${SHELL}
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const inline = document.createElement("script");
      inline.textContent = "window.__inlineRan = true;";
      document.head.appendChild(inline);
      await new Promise((r) => setTimeout(r, 200));
      const response = await fetch("/");
      return {
        origin: location.origin,
        href: location.href,
        title: document.title,
        keys: Object.keys(shell).sort(),
        frozen: Object.isFrozen(shell),
        inlineRan: window.__inlineRan === true,
        violations,
        policy: response.headers.get("content-security-policy"),
        styleSheetPolicy: (await fetch(document.querySelector("link[rel=stylesheet]")?.href || "/favicon.svg")).headers.get("content-security-policy"),
        rootChildren: document.getElementById("root")?.childElementCount ?? -1,
        serviceOrigins: window.__QUORVANE_SERVICE_ORIGINS__,
        originsFrozen: Object.isFrozen(window.__QUORVANE_SERVICE_ORIGINS__),
      };`);
    assert.equal(page.origin, "quorvane://localhost");
    assert.equal(page.title, "Quorvane");
    assert.deepEqual(page.keys, ["Channel", "destroyWindow", "invoke", "listen", "onCloseRequested", "unlisten"]);
    assert.equal(page.frozen, true);
    assert.equal(page.inlineRan, false, "an unhashed inline script must not run");
    assert.ok(page.violations.some((v) => v.startsWith("script-src")), JSON.stringify(page.violations));
    assert.match(page.policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
    assert.match(page.policy, /style-src 'self' 'unsafe-inline'/);
    assert.equal(page.styleSheetPolicy, null);
    assert.ok(page.rootChildren > 0, "the interface rendered into #root");
    // The test build took the stubs' origins from its environment: the policy and the page follow.
    assert.deepEqual(page.serviceOrigins, STUB_ORIGIN_ENV);
    assert.equal(page.originsFrozen, true);
    const connect = page.policy.split("; ").find((d) => d.startsWith("connect-src ")).split(" ");
    for (const origin of Object.values(STUB_ORIGIN_ENV)) assert.ok(connect.includes(origin), page.policy);
    assert.ok(!connect.includes("https://nominatim.openstreetmap.org"), page.policy);
  });

  // What the X display shows, not a WebDriver screenshot: the driver's screenshot waits for the
  // page's next paint, which a page at rest may not make for a minute.
  test("the window shows the page on the X display", async () => {
    let box = null;
    await waitFor(
      () => {
        for (const pid of app.pids) {
          try {
            box = windowOf(pid);
            return true;
          } catch {
            // not this process's window, or not shown yet
          }
        }
        return false;
      },
      { what: "the window on the display" },
    );
    saveScreen("main-window.png");
    // A drawn page has many colours (text, icons, borders); an empty or black window has one or two.
    const screen = grabScreen();
    const colours = new Set();
    for (let y = box.y + 4; y < box.y + box.height - 4; y += 7)
      for (let x = box.x + 4; x < box.x + box.width - 4; x += 7) colours.add(screen.pixel(x, y).join(","));
    assert.ok(colours.size > 30, `the window shows ${colours.size} colours`);
  });
});

describe("the page bridge", () => {
  let app;
  let session;
  before(async () => {
    app = await launchApp({ args: ["--page=demo"] });
    session = app.session;
  });
  after(async () => app && (await app.close()));

  test("an unknown command rejects with a bare string", async () => {
    const result = await session.run(`return window.__QUORVANE_SHELL__.invoke("nope");`);
    assert.deepEqual(result, { ok: false, error: "Command nope not found", type: "string" });
    const cased = await session.run(`return window.__QUORVANE_SHELL__.invoke("Echo", {});`);
    assert.equal(cased.error, "Command Echo not found");
  });

  test("commands answer with their JSON value and argument errors with the framework's texts", async () => {
    assert.deepEqual(await session.eval(`return window.__QUORVANE_SHELL__.invoke("echo", { a: [1, "é"], b: null });`), { a: [1, "é"], b: null });
    assert.equal(await session.eval(`return window.__QUORVANE_SHELL__.invoke("ping");`), null);
    const missing = await session.run(`return window.__QUORVANE_SHELL__.invoke("stream", {});`);
    assert.equal(missing.error, "invalid args `onEvent` for command `stream`: command stream missing required key onEvent");
    const forged = await session.run(`return window.__QUORVANE_SHELL__.invoke("stream", { onEvent: "__quorvane_channel__:999" });`);
    assert.match(forged.error, /^invalid args `onEvent` for command `stream`: .*"__quorvane_channel__:999"/);
  });

  test("arguments the backend cannot take reject with a plain string, nothing thrown", async () => {
    const result = await session.eval(`
      ${SHELL}
      const settle = (make) => {
        let promise;
        try {
          promise = make();
        } catch (error) {
          return Promise.resolve({ thrown: String(error) });
        }
        return promise.then(
          (value) => ({ value }),
          (error) => ({ type: typeof error, error: String(error).slice(0, 300) }),
        );
      };
      let deep = {};
      for (let i = 0; i < 100000; i++) deep = { a: deep };
      return {
        deep: await settle(() => shell.invoke("echo", deep)),
        loneHigh: await settle(() => shell.invoke("echo", { label: "Home " + String.fromCharCode(0xd800) + " base" })),
        loneLow: await settle(() => shell.invoke("echo", { route: [{ label: "x" + String.fromCharCode(0xdc00) }] })),
        paired: await settle(() => shell.invoke("echo", { label: String.fromCharCode(0xd83d, 0xde00) })),
      };`);
    assert.equal(result.deep.type, "string", JSON.stringify(result.deep));
    assert.match(result.deep.error, /call stack/i);
    const lone = "a text holds a lone UTF-16 surrogate, which is not valid Unicode";
    assert.deepEqual(result.loneHigh, { type: "string", error: `invalid args \`label\` for command \`echo\`: ${lone}` });
    assert.deepEqual(result.loneLow, { type: "string", error: `invalid args \`route\` for command \`echo\`: ${lone}` });
    assert.deepEqual(result.paired, { value: { label: "\u{1F600}" } });
  });

  test("an event emitted by the backend reaches every listener until it unlistens", async () => {
    const seen = await session.eval(`
      ${SHELL}
      const seen = [];
      const a = await shell.listen("demo://hello", (p) => seen.push(["a", p]));
      await shell.listen("demo://hello", (p) => seen.push(["b", p]));
      await shell.invoke("emit", { event: "demo://hello", payload: { n: 1 } });
      await shell.unlisten("demo://hello", a);
      await shell.invoke("emit", { event: "demo://hello", payload: null });
      await shell.invoke("emit", { event: "demo://other", payload: 3 });
      await new Promise((r) => setTimeout(r, 100));
      return seen;`);
    assert.deepEqual(seen, [["a", { n: 1 }], ["b", { n: 1 }], ["b", null]]);
  });

  test("an event the page emits reaches it before the emit's answer, in a burst too", async () => {
    const order = await session.eval(`
      ${SHELL}
      const order = [];
      await shell.listen("demo://mine", (n) => order.push("e" + n));
      const calls = [];
      for (let i = 0; i < 24; i++)
        calls.push(shell.invoke("framework:event|emit", { event: "demo://mine", payload: i }).then(() => order.push("a" + i)));
      await Promise.all(calls);
      return order;`);
    // Each emit's event, then its answer, then the next call's event: the order produced.
    assert.deepEqual(order, Array.from({ length: 24 }, (_, i) => ["e" + i, "a" + i]).flat());
  });

  test("a listener registered during a burst of events gets every later event, in order", async () => {
    const got = await session.eval(`
      ${SHELL}
      const got = [];
      const burst = shell.invoke("emit_burst", { event: "demo://burst", count: 3000 });
      await new Promise((r) => setTimeout(r, 1));
      await shell.listen("demo://burst", (n) => got.push(n));
      await burst;
      await shell.invoke("ping");
      return got;`);
    assert.ok(got.length > 0, "some events arrived after the listener was registered");
    assert.equal(got[got.length - 1], 2999);
    got.forEach((n, i) => i > 0 && assert.equal(n, got[i - 1] + 1, `gap before ${n}`));
  });

  test("channel messages arrive in order, keys as written, before the command's answer", async () => {
    const result = await session.eval(`
      ${SHELL}
      const channel = new shell.Channel();
      const got = [];
      const texts = [];
      channel.onmessage = (m) => {
        got.push(m.n);
        texts.push(JSON.stringify(m));
      };
      const answer = await shell.invoke("stream", { onEvent: channel, count: 200 });
      return { answer, got, first: texts[0], json: JSON.stringify(channel).startsWith('"__quorvane_channel__:') };`);
    assert.equal(result.answer, 200);
    assert.deepEqual(result.got, Array.from({ length: 200 }, (_, i) => i));
    assert.equal(result.first, '{"n":0,"kind":"item"}', "a message keeps its keys in the order written");
    assert.equal(result.json, true);
  });

  test("a slow command does not hold back a quick one, and one that never answers stays pending", async () => {
    const order = await session.eval(`
      ${SHELL}
      const order = [];
      const slow = shell.invoke("sleep", { ms: 1500 }).then(() => order.push("slow"));
      await shell.invoke("echo", {}).then(() => order.push("quick"));
      const silent = shell.invoke("never_answers").then(() => "settled", () => "settled");
      const state = await Promise.race([silent, new Promise((r) => setTimeout(() => r("pending"), 500))]);
      await slow;
      order.push(state);
      order.push(await shell.invoke("echo", { still: "working" }).then((v) => v.still));
      return order;`);
    assert.deepEqual(order, ["quick", "slow", "pending", "working"]);
  });

  test("framework commands outside the capability are refused, granted ones answer", async () => {
    const refused = await session.run(`return window.__QUORVANE_SHELL__.invoke("framework:window|set_size", { width: 10, height: 10 });`);
    assert.equal(refused.ok, false);
    assert.equal(refused.type, "string");
    assert.match(refused.error, /framework:window\|set_size is not allowed/);
    const size = await session.eval(`return window.__QUORVANE_SHELL__.invoke("framework:window|inner_size");`);
    assert.ok(size.width >= 680 && size.height >= 560, JSON.stringify(size));
    assert.equal(await session.eval(`return window.__QUORVANE_SHELL__.invoke("framework:window|title");`), "Quorvane");
    const badEvent = await session.run(`return window.__QUORVANE_SHELL__.listen("bad name!", () => {});`);
    assert.match(badEvent.error, /Event name must include only alphanumeric characters/);
  });

  test("outside links go to the system browser and the page stays", async () => {
    await session.eval(`
      for (const [id, target] of [["blank-link", "_blank"], ["same-link", ""]]) {
        const link = document.createElement("a");
        link.id = id;
        link.href = "https://example.org/" + id;
        link.target = target;
        link.textContent = id;
        link.style.display = "block";
        document.body.prepend(link);
      }
      // Without a user gesture nothing opens and nothing navigates.
      document.getElementById("same-link").click();
      location.href = "https://example.org/scripted";`);
    await session.click("#blank-link");
    await session.click("#same-link");
    await waitFor(() => app.output().includes("open-external=https://example.org/same-link"), { what: "the outside links" });
    assert.match(app.output(), /open-external=https:\/\/example.org\/blank-link/);
    assert.doesNotMatch(app.output(), /open-external=https:\/\/example.org\/scripted/);
    const href = await session.eval(`return location.href;`);
    assert.ok(href.startsWith("quorvane://localhost/"), href);
    assert.equal(await session.eval(`return typeof window.__QUORVANE_SHELL__;`), "object");
  });

  test("a download is saved under its suggested name in the download directory", async () => {
    await session.eval(`
      const blob = new Blob([JSON.stringify({ saved: true })], { type: "application/json" });
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      link.download = "Quorvane-activity-2026-01-01.json";
      document.body.appendChild(link);
      link.click();`);
    const target = join(app.dirs.home, "Downloads", "Quorvane-activity-2026-01-01.json");
    await waitFor(() => existsSync(target) && readFileSync(target, "utf8").includes("saved"), { what: target });
    assert.deepEqual(JSON.parse(readFileSync(target, "utf8")), { saved: true });
  });

  test("a download whose name a link holds is saved beside the link, never through it", async () => {
    const downloads = join(app.dirs.home, "Downloads");
    mkdirSync(downloads, { recursive: true });
    const nowhere = join(app.dirs.base, "nowhere.json");
    const outside = join(app.dirs.base, "outside.json");
    writeFileSync(outside, "outside");
    symlinkSync(nowhere, join(downloads, "dangling.json"));
    symlinkSync(outside, join(downloads, "outside.json"));
    for (const name of ["dangling", "outside"]) {
      // One at a time: a second download clicked in the same script replaces the first.
      await session.eval(`
        const blob = new Blob([JSON.stringify({ name: args[0] })], { type: "application/json" });
        const link = document.createElement("a");
        link.href = URL.createObjectURL(blob);
        link.download = args[0];
        document.body.appendChild(link);
        link.click();`, `${name}.json`);
      const saved = join(downloads, `${name} (1).json`);
      await waitFor(() => existsSync(saved) && readFileSync(saved, "utf8").length > 0, { what: saved });
      assert.deepEqual(JSON.parse(readFileSync(saved, "utf8")), { name: `${name}.json` });
      assert.ok(lstatSync(join(downloads, `${name}.json`)).isSymbolicLink());
    }
    assert.equal(existsSync(nowhere), false, "written through the dangling link");
    assert.equal(readFileSync(outside, "utf8"), "outside");
    assert.deepEqual(readdirSync(downloads).filter((n) => n.startsWith(".")), [], "a staging directory is left");
  });

  test("a second launch brings the window forward, hands over and exits 0", async () => {
    await session.eval(`
      window.__second = [];
      await window.__QUORVANE_SHELL__.listen("demo://second-instance", (p) => window.__second.push(p));`);
    const second = spawnSync(app.binary, ["--page=demo", "second-arg"], {
      env: app.dirs.env,
      cwd: app.dirs.home,
      timeout: 20_000,
    });
    assert.equal(second.status, 0, String(second.stderr));
    await waitFor(async () => (await session.eval(`return window.__second.length;`)) === 1, { what: "the hand-over event" });
    const [handed] = await session.eval(`return window.__second;`);
    assert.deepEqual(handed, { args: ["--page=demo", "second-arg"], cwd: app.dirs.home });
    assert.equal(await session.eval(`return window.__QUORVANE_SHELL__.invoke("framework:window|is_visible");`), true);
  });

});

describe("the application's data on disk", () => {
  test("the data directory and the web view's storage are this user's alone, also when an older version left them open", async () => {
    const dirs = privateDirs();
    const appDir = join(dirs.data, "app.quorvane.desktop");
    const webview = join(appDir, "webview");
    const storage = join(webview, "data");
    mkdirSync(storage, { recursive: true });
    for (const dir of [dirs.data, appDir, webview, storage]) chmodSync(dir, 0o755);
    writeFileSync(join(storage, "older"), "older", { mode: 0o644 });
    const umask = process.umask(0o022);
    let app;
    try {
      app = await launchApp({ args: ["--page=demo"], dirs });
    } finally {
      process.umask(umask);
    }
    try {
      await app.session.eval(`localStorage.setItem("quorvane.favorites", "[]");`);
      const mode = (path) => (statSync(path).mode & 0o777).toString(8);
      for (const dir of [appDir, webview, storage, join(webview, "cache")]) assert.equal(mode(dir), "700", dir);
      // Only the application's own directories: the user's data home and the files are left as they are.
      assert.equal(mode(dirs.data), "755");
      assert.equal(mode(join(storage, "older")), "644");
    } finally {
      await app.close();
    }
  });
});

describe("the single-instance guard", () => {
  test("without a runtime directory and with a data path of 200 characters, a second launch hands over", async () => {
    const dirs = privateDirs();
    let data = dirs.data;
    while (data.length < 200) data = join(data, "d".repeat(40));
    mkdirSync(data, { recursive: true });
    dirs.data = data;
    dirs.env = { ...dirs.env, XDG_DATA_HOME: data };
    delete dirs.env.XDG_RUNTIME_DIR;
    const app = await launchApp({ args: ["--page=demo"], dirs });
    try {
      await app.session.eval(`
        window.__second = [];
        await window.__QUORVANE_SHELL__.listen("demo://second-instance", (p) => window.__second.push(p));`);
      const second = spawnSync(app.binary, ["--page=demo", "again"], { env: dirs.env, cwd: dirs.home, timeout: 20_000 });
      assert.equal(second.status, 0, String(second.stderr));
      await waitFor(async () => (await app.session.eval(`return window.__second.length;`)) === 1, { what: "the hand-over" });
      assert.deepEqual((await app.session.eval(`return window.__second;`))[0].args, ["--page=demo", "again"]);
      assert.ok(existsSync(join(data, "app.quorvane.desktop", "instance", "instance.lock")));
    } finally {
      await app.close();
    }
  });

  test("an instance directory that is not private stops the launch instead of running unguarded", () => {
    const dirs = privateDirs();
    try {
      const shared = join(dirs.runtime, "app.quorvane.desktop");
      mkdirSync(shared, { mode: 0o777 });
      spawnSync("chmod", ["0777", shared]);
      const launch = spawnSync(appBinary, ["--page=demo"], { env: dirs.env, cwd: dirs.home, timeout: 15_000 });
      assert.notEqual(launch.status, 0, "the application ran");
      assert.notEqual(launch.status, null, "the application ran until it was killed");
      assert.match(String(launch.stderr), /single-instance guard cannot start: .* is not a private directory of this user/);
    } finally {
      rmSync(dirs.base, { recursive: true, force: true });
    }
  });
});

describe("closing and exiting", () => {
  test("a close request is held while the page prevents it and released when it does not", async () => {
    const app = await launchApp({ args: ["--page=demo"] });
    try {
      const { session } = app;
      const pid = (await session.eval(`return window.__QUORVANE_SHELL__.invoke("demo_info");`)).pid;
      await session.eval(`
        ${SHELL}
        window.__closes = 0;
        window.__prevent = true;
        await shell.onCloseRequested((event) => {
          window.__closes += 1;
          if (window.__prevent) event.preventDefault();
        });`);
      await session.eval(`return window.__QUORVANE_SHELL__.invoke("close_window");`);
      await waitFor(async () => (await session.eval(`return window.__closes;`)) === 1, { what: "the close request" });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await session.eval(`return window.__QUORVANE_SHELL__.invoke("framework:window|is_visible");`), true);

      await session.eval(`window.__prevent = false; setTimeout(() => window.__QUORVANE_SHELL__.invoke("close_window"), 200);`);
      await waitFor(() => !alive(pid), { what: "the application to exit after its last window", timeoutMs: 15_000 });
      assert.match(app.output(), /run-event=exit-requested[\s\S]*run-event=exit\n/);
    } finally {
      await app.close();
    }
  });

  test("an exit request the application holds back keeps it running", async () => {
    const app = await launchApp({ args: ["--page=demo"] });
    try {
      const { session } = app;
      const pid = (await session.eval(`return window.__QUORVANE_SHELL__.invoke("demo_info");`)).pid;
      const held = await session.eval(`
        ${SHELL}
        const held = [];
        await shell.listen("demo://exit-held", (code) => held.push(code));
        await shell.invoke("hold_exit", { hold: true });
        await shell.invoke("exit_app", { code: 3 });
        await new Promise((r) => setTimeout(r, 300));
        return held;`);
      assert.deepEqual(held, [3]);
      assert.ok(alive(pid));
      // Destroying the window raises no close request; the exit request it raises passes.
      await session.eval(`
        await window.__QUORVANE_SHELL__.invoke("hold_exit", { hold: false });
        setTimeout(() => window.__QUORVANE_SHELL__.destroyWindow(), 200);`);
      await waitFor(() => !alive(pid), { what: "the exit", timeoutMs: 15_000 });
    } finally {
      await app.close();
    }
  });

  test("a restart whose exit request is held back returns to its caller", async () => {
    const app = await launchApp({ args: ["--page=demo"] });
    try {
      const { session } = app;
      const pid = (await session.eval(`return window.__QUORVANE_SHELL__.invoke("demo_info");`)).pid;
      const outcome = await session.eval(`
        ${SHELL}
        const held = [];
        await shell.listen("demo://exit-held", (what) => held.push(what));
        await shell.invoke("hold_exit", { hold: true });
        const answer = await shell.invoke("restart_app");
        return { answer, held };`);
      assert.deepEqual(outcome, { answer: "restart returned", held: ["restart"] });
      assert.ok(alive(pid));
      await waitFor(() => /run-event=exit-held\n[\s\S]*restart-returned\n/.test(app.output()), {
        what: "the demo to log the returned restart",
      });
      assert.doesNotMatch(app.output(), /run-event=ready[\s\S]*run-event=ready/, "not restarted");
    } finally {
      await app.close();
    }
  });

  test("a restart starts the executable anew, which takes the single-instance lock over", () => {
    const dirs = privateDirs();
    const run = spawnSync(appBinary, ["--page=demo", "--restart-then-exit"], {
      env: dirs.env,
      timeout: 60_000,
      encoding: "utf8",
    });
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /run-event=ready\n[\s\S]*run-event=exit-requested\n[\s\S]*run-event=ready\nrestarted\n/);
    assert.doesNotMatch(run.stdout, /restart-returned/, "a restart that passes never returns");
  });
});
