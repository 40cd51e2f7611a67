// Memory of a process tree as Linux reports it: the descendants of a process, the web view's web
// process among them, resident (RSS) and proportional (PSS) sizes from /proc.
import { readFileSync, readdirSync } from "node:fs";

function childrenOf(pid) {
  const found = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
      if (text) found.push(...text.split(/\s+/).map(Number));
    } catch {
      // The task ended meanwhile.
    }
  }
  return found;
}

/** `pid` and every process below it. */
export function processTree(pid) {
  const all = [];
  const queue = [pid];
  while (queue.length > 0) {
    const next = queue.shift();
    all.push(next);
    queue.push(...childrenOf(next));
  }
  return all;
}

export function commandName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

/** The web view's web processes below `pid` (the name is cut to 15 characters by the kernel). */
export function webProcesses(pid) {
  return processTree(pid).filter((p) => commandName(p).startsWith("WebKitWebProces"));
}

function rollup(pid, field) {
  try {
    const match = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(new RegExp(`^${field}:\\s+(\\d+) kB`, "m"));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

/** Resident size in KiB. */
export const rssKiB = (pid) => rollup(pid, "Rss");
/** Proportional set size in KiB, summed over the processes. */
export const pssKiB = (pids) => pids.reduce((sum, pid) => sum + rollup(pid, "Pss"), 0);

/** The application's process `pid` and its web process, by name; throws without a web process. */
export function applicationProcesses(pid) {
  const [web] = webProcesses(pid);
  if (!web) throw new Error(`no web process below the application ${pid}`);
  return { application: pid, web };
}

/**
 * The least resident size in KiB of each process of `processes` (by name) over five seconds. The
 * collector and the allocator give memory back at times of their own: the least size is what a
 * process holds, not what it has yet to return.
 */
export async function leastRssKiB(processes) {
  const least = Object.fromEntries(Object.keys(processes).map((name) => [name, Infinity]));
  for (let sample = 0; sample < 10; sample += 1) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    for (const name of Object.keys(least)) least[name] = Math.min(least[name], rssKiB(processes[name]));
  }
  return least;
}
