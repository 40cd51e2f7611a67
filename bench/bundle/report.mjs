#!/usr/bin/env node
// Sizes of the built interface: every emitted file, raw and Brotli-compressed (as the executable
// embeds it), and the script that runs before the page's first paint: the entry module named by
// index.html and the modules it imports statically, as opposed to those loaded on demand.
//
// Usage: node bench/bundle/report.mjs [dist directory]   (default: interface/dist)
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, dirname, posix } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const dist = process.argv[2] ?? join(root, "interface", "dist");

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

const assets = new Map();
for (const path of filesUnder(dist)) {
  const bytes = readFileSync(path);
  const name = "/" + relative(dist, path).split("\\").join("/");
  assets.set(name, { name, raw: bytes.length, brotli: brotli(bytes), text: bytes.toString("utf8") });
}

// The module scripts the page names (src of <script type="module">).
const html = assets.get("/index.html")?.text ?? "";
const entries = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"[^>]*>/g)].map((m) => m[1]);

// The leading static imports of an emitted module: `import"./a.js";` or `import{x as y}from"./b.js";`.
function staticImports(name, text) {
  const found = [];
  const pattern = /^\s*import\s*(?:[\w$*{}\s,]+?\s*from\s*)?["']([^"']+)["']\s*;?/;
  let rest = text;
  for (let match = pattern.exec(rest); match; match = pattern.exec(rest)) {
    found.push(posix.normalize(posix.join(posix.dirname(name), match[1])));
    rest = rest.slice(match[0].length);
  }
  return found;
}

const beforePaint = new Set();
const pending = [...entries];
while (pending.length > 0) {
  const name = pending.pop();
  if (beforePaint.has(name) || !assets.has(name)) continue;
  beforePaint.add(name);
  pending.push(...staticImports(name, assets.get(name).text));
}

const isScript = (name) => /\.(m?js)$/.test(name);
const rows = [...assets.values()].sort((a, b) => b.raw - a.raw);
const width = Math.max(...rows.map((r) => r.name.length));
const number = (n) => n.toLocaleString("en-US").padStart(11);
console.log(`${"asset".padEnd(width)}  ${"raw B".padStart(11)}  ${"Brotli B".padStart(11)}  loaded`);
for (const row of rows) {
  const when = beforePaint.has(row.name) ? "before first paint" : isScript(row.name) ? "on demand" : "";
  console.log(`${row.name.padEnd(width)}  ${number(row.raw)}  ${number(row.brotli)}  ${when}`);
}

const sum = (list, key) => list.reduce((total, row) => total + row[key], 0);
const scripts = rows.filter((row) => isScript(row.name));
const early = scripts.filter((row) => beforePaint.has(row.name));
console.log("");
console.log(`script before first paint: ${number(sum(early, "raw"))} B raw, ${number(sum(early, "brotli"))} B Brotli`);
console.log(`all script:                ${number(sum(scripts, "raw"))} B raw, ${number(sum(scripts, "brotli"))} B Brotli`);
console.log(`all files:                 ${number(sum(rows, "raw"))} B raw, ${number(sum(rows, "brotli"))} B Brotli`);
