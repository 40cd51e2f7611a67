// Inside the desktop shell the interface decides whether closing the window may go through: not while a
// setup repair runs, and not while a simulated location may still be on the phone without asking first.
// Framework-free; QuitGuard renders it.
import { listenToShellEvent, type CloseRequestEvent, type QuorvaneShell } from "../device/shell-bridge";
import type { DevicePhase } from "../device/types";
import { ExternalStore } from "../store/external-store";

export const QUIT_REQUESTED_EVENT = "quorvane://quit-requested";
export const QUIT_ERROR_EVENT = "quorvane://quit-error";
const RESTORE_FAILED =
  "The clear command did not complete. Keep Quorvane open, reconnect the iPhone, and try again.";
const PREPARE_QUIT_COMMAND = "prepare_quit_without_restore";

export type QuitAction = "none" | "restore" | "quitWithoutRestore";

export interface QuitState {
  /** The restore-or-quit dialog is wanted. */
  restoreOpen: boolean;
  /** The setup-repair dialog is wanted; while it is, it shows instead of the restore dialog. */
  repairOpen: boolean;
  error: string | null;
  /** The backend refused the exit while no location was at stake (an app update was installing). */
  exitRefused: boolean;
  action: QuitAction;
}

export const INITIAL_QUIT_STATE: QuitState = Object.freeze({
  restoreOpen: false,
  repairOpen: false,
  error: null,
  exitRefused: false,
  action: "none",
});

interface LocationStake {
  phase: DevicePhase;
  restoreRequired: boolean;
}

/** The part of the application store the flow reads; `AppStore` is one. */
export interface QuitFlowApp {
  getSnapshot(): { status: LocationStake; repairingSetup: boolean };
  readonly actions: { stopSimulation(): Promise<boolean> };
}

export function needsRestoreBeforeQuit(status: LocationStake): boolean {
  return status.restoreRequired || status.phase === "applyingLocation" || status.phase === "restoringRealLocation";
}

/** With no location at stake after a refused exit, the dialog says that Quorvane stayed open instead of asking. */
export function stayedOpen(state: QuitState, status: LocationStake): boolean {
  return state.exitRefused && state.error !== null && !needsRestoreBeforeQuit(status);
}

function rejectionText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

export class QuitFlow extends ExternalStore<QuitState> {
  /** `shell` is null outside the desktop shell, where closing is never held. */
  constructor(
    private readonly shell: QuorvaneShell | null,
    private readonly app: QuitFlowApp,
  ) {
    super(INITIAL_QUIT_STATE);
  }

  private patch(changes: Partial<QuitState>): void {
    this.setState({ ...this.state, ...changes });
  }

  /**
   * Watches the window's close requests and the backend's quit events; returns the function that stops
   * watching. Registration completes asynchronously; a listener that arrives after the stop is removed.
   */
  start(): () => void {
    const shell = this.shell;
    if (!shell) return () => undefined;
    let stopped = false;
    let removeCloseListener: (() => Promise<void>) | null = null;
    shell.onCloseRequested((event) => this.closeRequested(event)).then(
      (remove) => {
        if (stopped) void remove().catch(() => undefined);
        else removeCloseListener = remove;
      },
      () => undefined,
    );
    const stopRequested = listenToShellEvent(shell, QUIT_REQUESTED_EVENT, () => this.patch({ restoreOpen: true }));
    const stopError = listenToShellEvent(shell, QUIT_ERROR_EVENT, (payload) => this.quitFailed(payload));
    return () => {
      stopped = true;
      void removeCloseListener?.().catch(() => undefined);
      stopRequested();
      stopError();
    };
  }

  /** Decides on the application's state at the moment of the request. */
  private closeRequested(event: CloseRequestEvent): void {
    const { status, repairingSetup } = this.app.getSnapshot();
    if (repairingSetup) {
      event.preventDefault();
      this.patch({ repairOpen: true });
    } else if (needsRestoreBeforeQuit(status)) {
      event.preventDefault();
      this.patch({ restoreOpen: true });
    }
  }

  private quitFailed(payload: unknown): void {
    this.patch({
      error: typeof payload === "string" ? payload : rejectionText(payload),
      exitRefused: !needsRestoreBeforeQuit(this.app.getSnapshot().status),
      action: "none",
      restoreOpen: true,
    });
  }

  async restoreAndQuit(): Promise<void> {
    if (this.state.action !== "none") return;
    this.patch({ action: "restore", error: null, exitRefused: false });
    if (!(await this.app.actions.stopSimulation())) {
      this.patch({ error: RESTORE_FAILED, action: "none" });
      return;
    }
    try {
      await this.shell?.destroyWindow();
    } catch (reason) {
      // The location is restored but the window stayed: let the user close it again.
      this.patch({ error: rejectionText(reason), action: "none" });
    }
  }

  async quitWithoutRestoring(): Promise<void> {
    if (this.state.action !== "none") return;
    this.patch({ action: "quitWithoutRestore", exitRefused: false });
    try {
      await this.shell?.invoke(PREPARE_QUIT_COMMAND, {});
      await this.shell?.destroyWindow();
    } catch (reason) {
      this.patch({ error: rejectionText(reason), action: "none" });
    }
  }

  /** "Keep app open" in the repair dialog: a restore dialog asked for meanwhile shows next. */
  closeRepairDialog(): void {
    this.patch({ repairOpen: false });
  }

  /** Cancel in the restore dialog; a running action goes on and reports when the dialog opens again. */
  closeRestoreDialog(): void {
    this.patch({ restoreOpen: false });
  }

  /** Escape: both dialogs go. */
  dismiss(): void {
    this.patch({ restoreOpen: false, repairOpen: false });
  }
}
