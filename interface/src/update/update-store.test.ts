import { afterEach, describe, expect, it, vi } from "vitest";
import type { ShellChannel } from "../device/shell-bridge";
import { FakeShell } from "../test/fake-shell";
import { settle } from "../test/store-harness";
import {
  downloadPercent,
  formatDownloadProgress,
  initialUpdateState,
  updaterErrorText,
  UpdateStore,
  type UpdateMetadata,
  type UpdateState,
} from "./update-store";

const METADATA: UpdateMetadata = {
  version: "0.5.0",
  currentVersion: "0.4.0",
  body: "Faster routes.",
  date: "2024-05-01 9:30:00 +00:00:00",
};

function storeWith(shell: FakeShell | null) {
  const store = new UpdateStore(() => shell);
  const seen: UpdateState[] = [];
  store.subscribe(() => seen.push(store.getSnapshot()));
  return { store, seen, state: () => store.getSnapshot() };
}

async function availableStore() {
  const shell = new FakeShell();
  shell.answer("check_for_app_update", () => METADATA);
  const harness = storeWith(shell);
  await harness.store.checkForUpdates();
  return { shell, ...harness };
}

describe("initial state", () => {
  it.each([
    [true, "idle"],
    [false, "unsupported"],
  ])("inside the shell %s: phase %s, nothing known, prompt hidden", (inShell, phase) => {
    expect(initialUpdateState(inShell)).toEqual({
      phase,
      availableVersion: null,
      releaseNotes: null,
      downloadedBytes: 0,
      totalBytes: null,
      error: null,
      promptVisible: false,
    });
    expect(new UpdateStore(() => (inShell ? new FakeShell() : null)).getSnapshot().phase).toBe(phase);
  });
});

describe("checkForUpdates", () => {
  type Outcome = { answer: unknown } | { reject: unknown };
  it.each<[string, boolean, Outcome, Partial<UpdateState>]>([
    ["no update, manual", true, { answer: null }, { phase: "upToDate", availableVersion: null, promptVisible: false }],
    ["no update, silent", false, { answer: null }, { phase: "idle", availableVersion: null, promptVisible: false }],
    [
      "an update, manual",
      true,
      { answer: METADATA },
      { phase: "available", availableVersion: "0.5.0", releaseNotes: "Faster routes.", promptVisible: true, error: null },
    ],
    [
      "an update, silent: the prompt shows too",
      false,
      { answer: { ...METADATA, body: null } },
      { phase: "available", availableVersion: "0.5.0", releaseNotes: null, promptVisible: true },
    ],
    [
      "a rejection, manual",
      true,
      { reject: "Quorvane could not check the HTTPS update feed: timed out" },
      { phase: "error", error: "Quorvane could not check the HTTPS update feed: timed out", promptVisible: true },
    ],
    [
      "a rejection, silent: stays quiet",
      false,
      { reject: new Error("offline") },
      { phase: "error", error: "offline", promptVisible: false },
    ],
    [
      "a rejection without text",
      true,
      { reject: { code: 7 } },
      { phase: "error", error: "The updater returned an unexpected error." },
    ],
    [
      "an answer of another shape is not taken as up to date",
      true,
      { answer: { offered: true } },
      { phase: "error", error: "The updater returned an unexpected error.", promptVisible: true },
    ],
  ])("%s", async (_name, manual, outcome, expected) => {
    const shell = new FakeShell();
    shell.answer("check_for_app_update", (args) => {
      expect(args).toEqual({});
      if ("reject" in outcome) throw outcome.reject;
      return outcome.answer;
    });
    const { store, seen, state } = storeWith(shell);
    await store.checkForUpdates(manual);
    expect(seen[0]).toMatchObject({ phase: "checking", error: null, promptVisible: false });
    expect(state()).toMatchObject(expected);
    expect(shell.commands()).toEqual(["check_for_app_update"]);
  });

  it("a check that finds nothing forgets an earlier update and error", async () => {
    const { shell, store, state } = await availableStore();
    shell.answer("check_for_app_update", () => null);
    await store.checkForUpdates();
    expect(state()).toEqual({ ...initialUpdateState(true), phase: "upToDate" });
  });

  it("a check while one runs sends nothing", async () => {
    const shell = new FakeShell();
    const { store, state } = storeWith(shell);
    const first = store.checkForUpdates();
    await store.checkForUpdates();
    expect(shell.commands()).toEqual(["check_for_app_update"]);
    shell.pending("check_for_app_update").resolve(METADATA);
    await first;
    expect(state().phase).toBe("available");
  });

  it("outside the desktop shell stays unsupported and sends nothing", async () => {
    const { store, state } = storeWith(null);
    await store.checkForUpdates();
    await store.silentUpdateCheck();
    await store.installUpdate();
    expect(state()).toEqual(initialUpdateState(false));
  });

  it("the silent check runs once per run", async () => {
    const shell = new FakeShell();
    shell.answer("check_for_app_update", () => null);
    const { store } = storeWith(shell);
    await store.silentUpdateCheck();
    await store.silentUpdateCheck();
    expect(shell.commands()).toEqual(["check_for_app_update"]);
    await store.checkForUpdates();
    expect(shell.commands()).toHaveLength(2);
  });
});

describe("installUpdate", () => {
  function channelOf(shell: FakeShell): ShellChannel {
    const channel = shell.pending("install_app_update").args.onEvent as ShellChannel;
    expect(channel.toJSON()).toBe(`__quorvane_channel__:${channel.id}`);
    return channel;
  }

  it("moves through Started, Progress and Finished", async () => {
    const { shell, store, state } = await availableStore();
    void store.installUpdate();
    expect(state()).toMatchObject({ phase: "downloading", downloadedBytes: 0, totalBytes: null, promptVisible: true });
    const channel = channelOf(shell);
    const steps: [unknown, Partial<UpdateState>][] = [
      [{ event: "Started", data: { contentLength: 10_485_760 } }, { phase: "downloading", totalBytes: 10_485_760 }],
      [{ event: "Progress", data: { chunkLength: 4_194_304 } }, { downloadedBytes: 4_194_304 }],
      [{ event: "Progress", data: { chunkLength: 1_048_576 } }, { downloadedBytes: 5_242_880, phase: "downloading" }],
      [{ event: "Finished" }, { phase: "installing", downloadedBytes: 5_242_880 }],
    ];
    for (const [message, expected] of steps) {
      channel.onmessage?.(message);
      expect(state()).toMatchObject(expected);
    }
    expect(formatDownloadProgress(5_242_880, 10_485_760)).toBe("50%");
  });

  it("a download of unknown size counts its bytes", async () => {
    const { shell, store, state } = await availableStore();
    void store.installUpdate();
    const channel = channelOf(shell);
    channel.onmessage?.({ event: "Started", data: { contentLength: null } });
    expect(state().totalBytes).toBeNull();
    channel.onmessage?.({ event: "Progress", data: { chunkLength: 3_000_000 } });
    expect(formatDownloadProgress(state().downloadedBytes, state().totalBytes)).toBe("3 MB downloaded");
    expect(downloadPercent(state())).toBeNull();
  });

  it("ignores malformed messages", async () => {
    const { shell, store, state } = await availableStore();
    void store.installUpdate();
    const channel = channelOf(shell);
    for (const message of [null, "Progress", 42, { event: "Progress", data: { chunkLength: "9" } }, { event: "Progress" }]) {
      channel.onmessage?.(message);
    }
    expect(state()).toMatchObject({ phase: "downloading", downloadedBytes: 0 });
  });

  it.each(["downloading", "installing"])("a rejection while %s shows the error", async (at) => {
    const { shell, store, state } = await availableStore();
    const install = store.installUpdate();
    const channel = channelOf(shell);
    if (at === "installing") channel.onmessage?.({ event: "Finished" });
    shell
      .pending("install_app_update")
      .reject(
        "Restore the iPhone's real location and wait for any current device operation or app shutdown to finish before updating Quorvane.",
      );
    await install;
    expect(state()).toMatchObject({ phase: "error", promptVisible: true });
    expect(state().error).toMatch(/^Restore the iPhone's real location/);
    // A late message of the failed install changes nothing.
    channel.onmessage?.({ event: "Finished" });
    expect(state().phase).toBe("error");
  });

  it("starts only from an available update", async () => {
    const shell = new FakeShell();
    shell.answer("check_for_app_update", () => null);
    const { store } = storeWith(shell);
    await store.installUpdate();
    await store.checkForUpdates();
    await store.installUpdate();
    expect(shell.commands()).toEqual(["check_for_app_update"]);
  });

  it("a failed install is not retried: only a new check makes it available again", async () => {
    const { shell, store, state } = await availableStore();
    shell.answer("install_app_update", () => {
      throw "The signed update could not be downloaded: connection reset";
    });
    await store.installUpdate();
    await store.installUpdate();
    expect(shell.commands().filter((name) => name === "install_app_update")).toHaveLength(1);
    await store.checkForUpdates();
    expect(state().phase).toBe("available");
    await settle();
  });

  it("an install that did not restart shows the installed version, which no later check offers again", async () => {
    const { shell, store, state } = await availableStore();
    shell.answer("install_app_update", () => ({ installedVersion: "0.5.0" }));
    await store.installUpdate();
    expect(state()).toMatchObject({ phase: "installed", availableVersion: "0.5.0", error: null, promptVisible: true });

    // The backend offers nothing already installed; the installed update still waits for a reopen.
    shell.answer("check_for_app_update", () => null);
    store.hideUpdatePrompt();
    await store.checkForUpdates(false);
    expect(state()).toMatchObject({ phase: "installed", availableVersion: "0.5.0", promptVisible: false });
    store.showUpdatePrompt();
    expect(state().promptVisible).toBe(true);
    await store.checkForUpdates(true);
    expect(state()).toMatchObject({ phase: "installed", availableVersion: "0.5.0", promptVisible: true });

    // A newer version than the installed one is offered as usual.
    shell.answer("check_for_app_update", () => ({ ...METADATA, version: "0.6.0" }));
    await store.checkForUpdates(true);
    expect(state()).toMatchObject({ phase: "available", availableVersion: "0.6.0" });
  });

  it("no check starts while an install runs", async () => {
    const { shell, store } = await availableStore();
    void store.installUpdate();
    await store.checkForUpdates();
    expect(shell.commands()).toEqual(["check_for_app_update", "install_app_update"]);
  });
});

describe("a page rebuilt during or after an install", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([false, true])("learns of an installed update from its check (manual %s)", async (manual) => {
    const shell = new FakeShell();
    shell.answer("check_for_app_update", () => ({ installedVersion: "0.5.0" }));
    const { store, state } = storeWith(shell);
    await store.checkForUpdates(manual);
    expect(state()).toMatchObject({ phase: "installed", availableVersion: "0.5.0", promptVisible: manual });
  });

  // A page rebuilt during an install: its check finds the install under way and follows it.
  async function rebuiltPage() {
    vi.useFakeTimers();
    const shell = new FakeShell();
    shell.answer("check_for_app_update", () => ({ installingVersion: "0.5.0" }));
    shell.answer("install_app_update", "manual");
    const { store, state } = storeWith(shell);
    await store.silentUpdateCheck();
    await settle();
    const follow = shell.pending("install_app_update");
    const send = (message: unknown) => (follow.args.onEvent as ShellChannel).onmessage?.(message);
    return { shell, store, state, follow, send };
  }

  it.each<[string, unknown[], Partial<UpdateState>, string]>([
    [
      "the download at half its size",
      [{ event: "Started", data: { contentLength: 10_485_760 } }, { event: "Progress", data: { chunkLength: 5_242_880 } }],
      { phase: "downloading", downloadedBytes: 5_242_880, totalBytes: 10_485_760 },
      "50%",
    ],
    ["the download before its first chunk", [], { phase: "downloading", downloadedBytes: 0, totalBytes: null }, "0 MB downloaded"],
    [
      "the install",
      [
        { event: "Started", data: { contentLength: 10 } },
        { event: "Progress", data: { chunkLength: 10 } },
        { event: "Finished" },
      ],
      { phase: "installing" },
      "100%",
    ],
  ])("a page rebuilt during an install shows %s", async (_name, messages, expected, progress) => {
    const { shell, store, state, follow, send } = await rebuiltPage();
    expect(follow.args).toMatchObject({ follow: true });
    for (const message of messages) send(message);
    expect(state()).toMatchObject({ ...expected, availableVersion: "0.5.0", promptVisible: true });
    expect(formatDownloadProgress(state().downloadedBytes, state().totalBytes)).toBe(progress);
    // Neither an install nor a check of the user's can start meanwhile, and nothing asks the feed again.
    await store.installUpdate();
    await store.checkForUpdates(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.commands()).toEqual(["check_for_app_update", "install_app_update"]);
  });

  it.each<[string, { reject: string } | { answer: unknown }, Partial<UpdateState>]>([
    [
      "the download fails",
      { reject: "The signed update could not be downloaded: Connection reset by peer" },
      { phase: "error", error: "The signed update could not be downloaded: Connection reset by peer", promptVisible: true },
    ],
    ["installed, the restart refused", { answer: { installedVersion: "0.5.0" } }, { phase: "installed", promptVisible: true }],
  ])("a page rebuilt during an install learns how it ended: %s", async (_name, outcome, expected) => {
    const { state, follow, send } = await rebuiltPage();
    send({ event: "Started", data: { contentLength: 10 } });
    send({ event: "Progress", data: { chunkLength: 4 } });
    if ("reject" in outcome) follow.reject(outcome.reject);
    else follow.resolve(outcome.answer);
    await settle();
    expect(state()).toMatchObject({ ...expected, availableVersion: "0.5.0" });
  });
});

describe("prompt visibility", () => {
  it("show works only while an update is available or the last attempt failed", async () => {
    const { store, state } = await availableStore();
    store.hideUpdatePrompt();
    expect(state()).toMatchObject({ phase: "available", promptVisible: false });
    store.showUpdatePrompt();
    expect(state().promptVisible).toBe(true);

    const idle = new UpdateStore(() => new FakeShell());
    idle.showUpdatePrompt();
    expect(idle.getSnapshot().promptVisible).toBe(false);
  });
});

describe("formatDownloadProgress", () => {
  it.each<[number, number | null, string]>([
    [0, null, "0 MB downloaded"],
    [524_288, null, "1 MB downloaded"],
    [524_287, 0, "0 MB downloaded"],
    [10_485_760, -1, "10 MB downloaded"],
    [-5, null, "0 MB downloaded"],
    [5_242_880, 10_485_760, "50%"],
    [1, 3, "33%"],
    [2, 3, "67%"],
    [20, 10, "100%"],
  ])("%i of %s reads %s", (downloaded, total, text) => {
    expect(formatDownloadProgress(downloaded, total)).toBe(text);
  });
});

describe("downloadPercent", () => {
  it.each<[number, number | null, number | null]>([
    [0, null, null],
    [5, 0, null],
    [5, -10, null],
    [5_242_880, 10_485_760, 50],
    [20, 10, 100],
  ])("%i of %s gives %s", (downloadedBytes, totalBytes, percent) => {
    expect(downloadPercent({ downloadedBytes, totalBytes })).toBe(percent);
  });
});

describe("updaterErrorText", () => {
  it.each<[unknown, string]>([
    [new Error("boom"), "boom"],
    ["plain text", "plain text"],
    [undefined, "The updater returned an unexpected error."],
    [{ message: "not an Error" }, "The updater returned an unexpected error."],
  ])("%s gives %s", (reason, text) => {
    expect(updaterErrorText(reason)).toBe(text);
  });
});
