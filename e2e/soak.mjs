// Soak run (not a test, not in CI): the real application with the simulated iPhone following a long
// street route for a chosen time while the interface polls, sampling the backend's and the web
// process's resident memory, open descriptors and threads every 10 s; prints each sample and, at
// the end, the trend of each figure per minute. Started by scripts/soak.
import { readdirSync, readFileSync, readlinkSync } from "node:fs";

import { loopPlan } from "./lib/loop-route.mjs";
import { buildShellApp, launchShell, makeWorld, sleep } from "./lib/shell-app.mjs";

const minutes = Number(process.argv[2] || 10);
const intervalMs = 10_000;

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+)`, "m")) || [])[1] || 0);
  return { rssKiB: field("VmRSS"), threads: field("Threads"), fds: readdirSync(`/proc/${pid}/fd`).length };
}

// The web process the application started: a descendant whose executable is WebKitWebProcess.
function webProcess(appPid) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = readlinkSync(`/proc/${name}/exe`);
      if (!exe.endsWith("WebKitWebProcess")) continue;
      let pid = Number(name);
      while (pid > 1) {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        pid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        if (pid === appPid) return Number(name);
      }
    } catch {
      // gone, or not ours
    }
  }
  return null;
}

// Least-squares slope per minute of (time, value) samples.
function slopePerMinute(samples, key) {
  const n = samples.length;
  if (n < 2) return 0;
  const xs = samples.map((s) => s.t / 60_000);
  const ys = samples.map((s) => s[key]);
  const mx = xs.reduce((a, b) => a + b) / n;
  const my = ys.reduce((a, b) => a + b) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i += 1) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den === 0 ? 0 : num / den;
}

buildShellApp();
const world = makeWorld();
const run = await launchShell(world);
try {
  for (const command of ["refresh_device", "prepare_device"]) {
    const result = await run.invoke(command);
    if (!result.ok) throw new Error(`${command}: ${result.reason}`);
  }
  // A loop of about 60 km: it keeps moving for hours.
  const request = {
    target: { latitude: 48.8566, longitude: 2.3522, label: "Soak loop" },
    config: { mode: "kovRoute", radiusMeters: 3, intervalSeconds: 1, speedMetersPerSecond: 13.9, seed: "soak", kovRoute: loopPlan() },
  };
  const started = await run.invoke("start_simulation", { request });
  if (!started.ok) throw new Error(`start_simulation: ${started.reason}`);
  const web = webProcess(run.pid);
  console.log(`soak: ${minutes} min, backend pid ${run.pid}, web process pid ${web ?? "not found"}`);
  console.log("  time   backend RSS MiB  fds  threads |  web RSS MiB  fds  threads");
  const began = Date.now();
  const samples = { backend: [], web: [] };
  while (Date.now() - began <= minutes * 60_000) {
    const t = Date.now() - began;
    const b = { t, ...status(run.pid) };
    samples.backend.push(b);
    let w = null;
    if (web) {
      w = { t, ...status(web) };
      samples.web.push(w);
    }
    const mib = (kib) => (kib / 1024).toFixed(1).padStart(8);
    console.log(
      `${String(Math.round(t / 1000)).padStart(5)} s ${mib(b.rssKiB)}        ${String(b.fds).padStart(4)} ${String(b.threads).padStart(7)} |` +
        (w ? ` ${mib(w.rssKiB)}    ${String(w.fds).padStart(4)} ${String(w.threads).padStart(7)}` : " -"),
    );
    await sleep(intervalMs);
  }
  const moved = await run.invoke("refresh_device");
  console.log(`route still moving: ${moved.ok ? moved.value.phase : moved.reason}`);
  console.log("trend per minute (least squares):");
  for (const [name, list] of Object.entries(samples)) {
    if (!list.length) continue;
    console.log(
      `  ${name.padEnd(8)} RSS ${(slopePerMinute(list, "rssKiB") / 1024).toFixed(2)} MiB/min, ` +
        `fds ${slopePerMinute(list, "fds").toFixed(2)}/min, threads ${slopePerMinute(list, "threads").toFixed(2)}/min ` +
        `(RSS ${(list[0].rssKiB / 1024).toFixed(1)} -> ${(list[list.length - 1].rssKiB / 1024).toFixed(1)} MiB)`,
    );
  }
  await run.invoke("stop_simulation");
} finally {
  await run.close();
  await world.remove();
}
