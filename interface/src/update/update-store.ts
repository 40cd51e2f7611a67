// The application's self-update as the page sees it: one record for the whole page, changed only by the
// store's methods, which invoke the two update commands directly (they do not pass through the store of
// device actions). Framework-free; UpdateProvider binds it to React.
import type { QuorvaneShell } from "../device/shell-bridge";
import { ExternalStore } from "../store/external-store";

export type UpdatePhase =
  | "idle"
  | "unsupported"
  | "checking"
  | "available"
  | "upToDate"
  | "downloading"
  | "installing"
  | "installed"
  | "error";

export interface UpdateState {
  phase: UpdatePhase;
  availableVersion: string | null;
  releaseNotes: string | null;
  downloadedBytes: number;
  totalBytes: number | null;
  error: string | null;
  promptVisible: boolean;
}

/** The answer of `check_for_app_update` when a newer version is offered. */
export interface UpdateMetadata {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

export const CHECK_COMMAND = "check_for_app_update";
export const INSTALL_COMMAND = "install_app_update";
const UNEXPECTED_ERROR = "The updater returned an unexpected error.";
/** The backend's refusal of an installation this user cannot replace: no retry can help. */
export const NOT_REPLACEABLE = "The update must come from whoever installed Quorvane.";
const BYTES_PER_MEGABYTE = 1_048_576;

export function initialUpdateState(inShell: boolean): UpdateState {
  return {
    phase: inShell ? "idle" : "unsupported",
    availableVersion: null,
    releaseNotes: null,
    downloadedBytes: 0,
    totalBytes: null,
    error: null,
    promptVisible: false,
  };
}

export function updaterErrorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  return UNEXPECTED_ERROR;
}

/** True when the last failure is the refusal of an installation this user cannot replace. */
export function installNotReplaceable(state: Pick<UpdateState, "phase" | "error">): boolean {
  return state.phase === "error" && (state.error?.includes(NOT_REPLACEABLE) ?? false);
}

/** "{n} MB downloaded" while the size is unknown, else the whole percentage (at most 100) and "%". */
export function formatDownloadProgress(downloadedBytes: number, totalBytes: number | null): string {
  if (totalBytes === null || !(totalBytes > 0)) {
    return `${Math.max(0, Math.round(downloadedBytes / BYTES_PER_MEGABYTE))} MB downloaded`;
  }
  return `${Math.min(100, Math.round((downloadedBytes / totalBytes) * 100))}%`;
}

/** The progress bar's share in percent (at most 100), or null while the size is unknown. */
export function downloadPercent(state: Pick<UpdateState, "downloadedBytes" | "totalBytes">): number | null {
  const { downloadedBytes, totalBytes } = state;
  if (totalBytes === null || !(totalBytes > 0)) return null;
  return Math.min(100, (downloadedBytes / totalBytes) * 100);
}

/**
 * A version the backend names under `key`: "installedVersion" for an update in place while Quorvane did
 * not restart, "installingVersion" for an install under way.
 */
function versionOf(value: unknown, key: "installedVersion" | "installingVersion"): string | null {
  if (typeof value !== "object" || value === null) return null;
  const version = (value as Record<string, unknown>)[key];
  return typeof version === "string" ? version : null;
}

function isMetadata(value: unknown): value is UpdateMetadata {
  return typeof value === "object" && value !== null && typeof (value as { version?: unknown }).version === "string";
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

interface DownloadMessage {
  event?: unknown;
  data?: { contentLength?: unknown; chunkLength?: unknown } | null;
}

const BUSY_PHASES: ReadonlySet<UpdatePhase> = new Set(["checking", "downloading", "installing"]);

export class UpdateStore extends ExternalStore<UpdateState> {
  private silentCheckMade = false;
  /** Counts installs, so that a late message of an earlier one changes nothing. */
  private install = 0;
  /** The version installed in this run; it runs once Quorvane is reopened. */
  private installedVersion: string | null = null;
  private readonly installEndListeners = new Set<() => void>();

  constructor(private readonly shell: () => QuorvaneShell | null) {
    super(initialUpdateState(shell() !== null));
  }

  private patch(changes: Partial<UpdateState>): void {
    this.setState({ ...this.state, ...changes });
  }

  async checkForUpdates(manual = true): Promise<void> {
    const shell = this.shell();
    if (!shell) {
      this.patch({ phase: "unsupported", promptVisible: false });
      return;
    }
    if (BUSY_PHASES.has(this.state.phase)) return;
    this.patch({ phase: "checking", error: null, promptVisible: false });
    await this.askAndApply(shell, manual);
  }

  private async askAndApply(shell: QuorvaneShell, manual: boolean): Promise<void> {
    let answer: unknown;
    try {
      answer = await shell.invoke(CHECK_COMMAND, {});
    } catch (reason) {
      this.patch({ phase: "error", error: updaterErrorText(reason), promptVisible: manual });
      // A failed check still names an install under way: none is.
      this.installEnded();
      return;
    }
    const installing = versionOf(answer, "installingVersion");
    if (installing !== null) {
      void this.followInstall(shell, installing);
      return;
    }
    // The backend names an install under way whenever there is one: an install that held it when this
    // page began has ended, perhaps before this page could follow it.
    this.installEnded();
    if (isMetadata(answer)) {
      this.setState({
        ...initialUpdateState(true),
        phase: "available",
        availableVersion: answer.version,
        releaseNotes: textOrNull(answer.body),
        promptVisible: true,
      });
      return;
    }
    const installed = versionOf(answer, "installedVersion") ?? (answer == null ? this.installedVersion : null);
    if (installed !== null) {
      // Nothing newer than the installed update, which still waits for a reopen.
      this.installedVersion = installed;
      this.showInstalled(installed, manual);
      return;
    }
    if (answer === null || answer === undefined) {
      this.setState({ ...initialUpdateState(true), phase: manual ? "upToDate" : "idle" });
      return;
    }
    // An answer of another shape is no proof that the application is up to date.
    this.patch({ phase: "error", error: UNEXPECTED_ERROR, promptVisible: manual });
  }

  /**
   * An install started by an earlier page runs: follow it on a channel of this page, which first
   * gets what was sent so far, then every later message, and take its end as this page's own.
   */
  private followInstall(shell: QuorvaneShell, version: string): Promise<void> {
    this.setState({ ...initialUpdateState(true), phase: "downloading", availableVersion: version, promptVisible: true });
    return this.runInstall(shell, { follow: true });
  }

  /**
   * Calls `listener` each time an install this page started or followed ends without the restart (it
   * failed, or the update waits for a reopen), and each time a check finds no install under way.
   * Answers the function that stops the calls.
   */
  onInstallEnded(listener: () => void): () => void {
    this.installEndListeners.add(listener);
    return () => {
      this.installEndListeners.delete(listener);
    };
  }

  private installEnded(): void {
    for (const listener of [...this.installEndListeners]) listener();
  }

  /** The one silent check of this run of the interface. */
  silentUpdateCheck(): Promise<void> {
    if (this.silentCheckMade) return Promise.resolve();
    this.silentCheckMade = true;
    return this.checkForUpdates(false);
  }

  async installUpdate(): Promise<void> {
    const shell = this.shell();
    if (!shell || this.state.phase !== "available") return;
    this.patch({ phase: "downloading", downloadedBytes: 0, totalBytes: null, error: null, promptVisible: true });
    await this.runInstall(shell, {});
  }

  /** The install command with a channel of its progress; `extra` makes it follow an install under way. */
  private async runInstall(shell: QuorvaneShell, extra: Record<string, unknown>): Promise<void> {
    const install = ++this.install;
    const channel = new shell.Channel();
    channel.onmessage = (message) => {
      if (install === this.install) this.applyDownloadMessage(message);
    };
    let answer: unknown;
    try {
      // On success the backend restarts the application and this page ends.
      answer = await shell.invoke(INSTALL_COMMAND, { onEvent: channel, ...extra });
    } catch (reason) {
      if (install !== this.install) return;
      this.patch({ phase: "error", error: updaterErrorText(reason), promptVisible: true });
      this.installEnded();
      return;
    }
    const installed = versionOf(answer, "installedVersion");
    if (install !== this.install || installed === null) return;
    // Installed, but Quorvane did not restart: the update runs once Quorvane is reopened.
    this.installedVersion = installed;
    this.showInstalled(installed, true);
    this.installEnded();
  }

  private showInstalled(version: string, promptVisible: boolean): void {
    this.setState({ ...initialUpdateState(true), phase: "installed", availableVersion: version, promptVisible });
  }

  private applyDownloadMessage(message: unknown): void {
    const { phase } = this.state;
    if (phase !== "downloading" && phase !== "installing") return;
    if (typeof message !== "object" || message === null) return;
    const { event, data } = message as DownloadMessage;
    if (event === "Started") {
      const total = data?.contentLength;
      this.patch({ totalBytes: typeof total === "number" && Number.isFinite(total) ? total : null });
    } else if (event === "Progress") {
      const chunk = data?.chunkLength;
      if (typeof chunk === "number" && Number.isFinite(chunk)) {
        this.patch({ downloadedBytes: this.state.downloadedBytes + chunk });
      }
    } else {
      this.patch({ phase: "installing" });
    }
  }

  hideUpdatePrompt(): void {
    if (this.state.promptVisible) this.patch({ promptVisible: false });
  }

  showUpdatePrompt(): void {
    const { phase } = this.state;
    if (phase === "available" || phase === "error" || phase === "installed") this.patch({ promptVisible: true });
  }
}
