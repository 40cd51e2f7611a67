// A signed update feed on 127.0.0.1 for the end-to-end build, which trusts the key pair that
// e2e/run makes for it (QUORVANE_E2E_UPDATE_KEY names the secret half). The archive is served as
// slowly as the test says: its first bytes, then nothing until the test ends the download.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { UPDATE_PORT } from "./stubs.mjs";

export const updateKey = process.env.QUORVANE_E2E_UPDATE_KEY || "";
export const FEED_PATH = "/releases/updater/v2/latest.json";

// The feed's signature of `bytes` as the archive of `version` for `platform`: base64 of the whole
// .minisig file. Its trusted comment names the version, the platform and the archive's name as
// scripts/release signs them; the installer takes no other.
function sign(bytes, version, platform) {
  const dir = mkdtempSync(join(tmpdir(), "quorvane-e2e-sign-"));
  try {
    writeFileSync(join(dir, "archive"), bytes);
    const comment = `quorvane ${version} ${platform} quorvane-${version}.tar.gz`;
    execFileSync(
      "minisign",
      ["-S", "-s", updateKey, "-m", join(dir, "archive"), "-x", join(dir, "archive.minisig"), "-t", comment],
      { stdio: "ignore" },
    );
    return readFileSync(join(dir, "archive.minisig")).toString("base64");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Serves a feed offering `version`; the archive announces `size` bytes and sends `firstBytes` of
// them at once. failDownload() breaks the transfer off; setFeedDelay(ms) makes the feed answer that
// much later from then on, as a slow network does.
export async function startUpdateFeed({ version, size = 4_000_000, firstBytes = 65_536 }) {
  const archive = Buffer.alloc(size, 7);
  const url = `http://127.0.0.1:${UPDATE_PORT}/quorvane-${version}.tar.gz`;
  // The same archive under each platform key this build may look up, each signed for its own.
  const platforms = {};
  for (const platform of ["macos-universal", "linux-x86_64", "linux-aarch64"])
    platforms[platform] = { url, signature: sign(archive, version, platform) };
  const feed = { version, notes: "End-to-end test release.", pub_date: null, platforms };
  const downloads = [];
  let feedRequests = 0;
  let feedDelayMs = 0;
  const answersDue = new Set();
  const server = createServer((request, response) => {
    if (request.url === FEED_PATH) {
      feedRequests += 1;
      const answer = setTimeout(() => {
        answersDue.delete(answer);
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify(feed));
      }, feedDelayMs);
      answersDue.add(answer);
    } else if (request.url === `/quorvane-${version}.tar.gz`) {
      response.writeHead(200, { "content-type": "application/gzip", "content-length": String(size) });
      response.write(archive.subarray(0, firstBytes));
      downloads.push(response);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(UPDATE_PORT, "127.0.0.1", resolve);
  });
  return {
    downloadsStarted: () => downloads.length,
    feedRequests: () => feedRequests,
    setFeedDelay(ms) {
      feedDelayMs = ms;
    },
    failDownload() {
      for (const response of downloads.splice(0)) response.destroy();
    },
    close() {
      for (const answer of answersDue) clearTimeout(answer);
      for (const response of downloads.splice(0)) response.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
