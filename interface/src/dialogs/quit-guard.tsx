import { motion } from "motion/react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { getShell, listenToShellEvent } from "../device/shell-bridge";
import type { DevicePhase, StoreStatus } from "../device/types";
import { DIALOG_MOTION } from "../frame/motion";
import { useApp } from "../store/app-provider";
import { useDialogFocus } from "./use-dialog-focus";

export const QUIT_REQUESTED_EVENT = "quorvane://quit-requested";
export const QUIT_ERROR_EVENT = "quorvane://quit-error";
const RESTORE_FAILED =
  "The clear command did not complete. Keep Quorvane open, reconnect the iPhone, and try again.";

type QuitAction = "none" | "restore" | "quitWithoutRestore";

export function needsRestoreBeforeQuit(status: { phase: DevicePhase; restoreRequired: boolean }): boolean {
  return status.restoreRequired || status.phase === "applyingLocation" || status.phase === "restoringRealLocation";
}

function rejectionText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

function restoreExplanation(status: StoreStatus): string {
  if (status.simulation) return "There is an active simulated location on the connected iPhone.";
  if (status.phase === "applyingLocation") {
    return "A location request is still being applied and must be resolved before the app closes.";
  }
  if (status.phase === "restoringRealLocation") {
    return "Quorvane is still waiting for confirmation that the simulated location was cleared.";
  }
  return "A location request may still be active because cleanup could not be confirmed.";
}

/**
 * Inside the desktop shell the interface decides whether closing the window may go through: not while a
 * setup repair runs, and not while a simulated location may still be on the phone without asking first.
 */
export function QuitGuard() {
  const { status, repairingSetup, stopSimulation } = useApp();
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [repairOpen, setRepairOpen] = useState(false);
  const [quitError, setQuitError] = useState<string | null>(null);
  // The backend refused the exit while no location was at stake (an app update was installing).
  const [exitRefused, setExitRefused] = useState(false);
  const [quitAction, setQuitActionState] = useState<QuitAction>("none");
  const quitActionRef = useRef<QuitAction>("none");
  const snapshot = useRef({ phase: status.phase, restoreRequired: status.restoreRequired, repairingSetup });
  const dialogRef = useRef<HTMLElement>(null);

  const setQuitAction = (action: QuitAction) => {
    quitActionRef.current = action;
    setQuitActionState(action);
  };

  // The close listener is registered once and must see the latest values, before the next paint.
  useLayoutEffect(() => {
    snapshot.current = { phase: status.phase, restoreRequired: status.restoreRequired, repairingSetup };
  }, [status.phase, status.restoreRequired, repairingSetup]);

  useEffect(() => {
    const shell = getShell();
    if (!shell) return;
    let unmounted = false;
    let removeCloseListener: (() => Promise<void>) | null = null;
    shell
      .onCloseRequested((event) => {
        const current = snapshot.current;
        if (current.repairingSetup) {
          event.preventDefault();
          setRepairOpen(true);
        } else if (needsRestoreBeforeQuit(current)) {
          event.preventDefault();
          setRestoreOpen(true);
        }
      })
      .then(
        (remove) => {
          if (unmounted) void remove().catch(() => undefined);
          else removeCloseListener = remove;
        },
        () => undefined,
      );
    const stopRequested = listenToShellEvent(shell, QUIT_REQUESTED_EVENT, () => setRestoreOpen(true));
    const stopError = listenToShellEvent(shell, QUIT_ERROR_EVENT, (payload) => {
      setQuitError(typeof payload === "string" ? payload : rejectionText(payload));
      setExitRefused(!needsRestoreBeforeQuit(snapshot.current));
      quitActionRef.current = "none";
      setQuitActionState("none");
      setRestoreOpen(true);
    });
    return () => {
      unmounted = true;
      void removeCloseListener?.().catch(() => undefined);
      stopRequested();
      stopError();
    };
  }, []);

  const open = restoreOpen || repairOpen;
  useDialogFocus(repairOpen ? "repair" : restoreOpen ? "restore" : false, dialogRef, () => {
    setRestoreOpen(false);
    setRepairOpen(false);
  });

  async function restoreAndQuit() {
    if (quitActionRef.current !== "none") return;
    setQuitAction("restore");
    setQuitError(null);
    setExitRefused(false);
    if (!(await stopSimulation())) {
      setQuitError(RESTORE_FAILED);
      setQuitAction("none");
      return;
    }
    try {
      await getShell()?.destroyWindow();
    } catch (reason) {
      // The location is restored but the window stayed: let the user close it again.
      setQuitError(rejectionText(reason));
      setQuitAction("none");
    }
  }

  async function quitWithoutRestoring() {
    if (quitActionRef.current !== "none") return;
    setQuitAction("quitWithoutRestore");
    setExitRefused(false);
    try {
      const shell = getShell();
      await shell?.invoke("prepare_quit_without_restore", {});
      await shell?.destroyWindow();
    } catch (reason) {
      setQuitError(rejectionText(reason));
      setQuitAction("none");
    }
  }

  if (!open) return null;

  if (repairOpen) {
    return (
      <motion.div className="modal-layer quit-modal-layer" role="presentation" initial={{ opacity: 0 }} animate={{ opacity: 1 }}>
        <motion.section
          ref={dialogRef}
          className="confirm-dialog"
          role="dialog"
          aria-modal="true"
          aria-labelledby="repair-close-title"
          tabIndex={-1}
          {...DIALOG_MOTION}
        >
          <p className="eyebrow">{repairingSetup ? "Local setup in progress" : "Local setup finished"}</p>
          <h2 id="repair-close-title">
            {repairingSetup ? "Setup repair is still running" : "Setup repair has finished"}
          </h2>
          <p>
            {repairingSetup
              ? "Keep Quorvane open while the bounded Python environment repair finishes. The app will report success or a concrete recovery action."
              : "You can review the setup result in Devices, then close Quorvane normally."}
          </p>
          <div className="dialog-actions">
            <button
              type="button"
              className="button button-primary"
              data-dialog-autofocus
              onClick={() => setRepairOpen(false)}
            >
              Keep app open
            </button>
          </div>
        </motion.section>
      </motion.div>
    );
  }

  const busy = quitAction !== "none";
  // With no location at stake the dialog says that Quorvane stayed open instead of asking about one.
  const stayedOpen = exitRefused && quitError !== null && !needsRestoreBeforeQuit(status);
  return (
    <motion.div className="modal-layer quit-modal-layer" role="presentation" initial={{ opacity: 0 }} animate={{ opacity: 1 }}>
      <motion.section
        ref={dialogRef}
        className="confirm-dialog restore-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="quit-title"
        tabIndex={-1}
        {...DIALOG_MOTION}
      >
        <p className="eyebrow">{stayedOpen ? "Quorvane is still open" : "Simulation still active"}</p>
        <h2 id="quit-title">{stayedOpen ? "Quorvane did not quit" : "Restore location before quitting?"}</h2>
        {stayedOpen ? null : <p>{restoreExplanation(status)}</p>}
        {quitError ? (
          <p className="field-error" role="alert">
            {quitError}
          </p>
        ) : null}
        <div className="dialog-actions">
          <button type="button" className="button button-danger" disabled={busy} onClick={() => void restoreAndQuit()}>
            {quitAction === "restore" ? "Restoring\u2026" : "Restore and quit"}
          </button>
          <button
            type="button"
            className="button button-secondary"
            disabled={busy}
            onClick={() => void quitWithoutRestoring()}
          >
            {quitAction === "quitWithoutRestore" ? "Quitting\u2026" : "Quit without restoring"}
          </button>
          <button
            type="button"
            className="button button-ghost"
            disabled={busy}
            data-dialog-autofocus
            onClick={() => setRestoreOpen(false)}
          >
            Cancel
          </button>
        </div>
      </motion.section>
    </motion.div>
  );
}
