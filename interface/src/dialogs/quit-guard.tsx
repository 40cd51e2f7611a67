import { m } from "motion/react";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { getShell } from "../device/shell-bridge";
import type { StoreStatus } from "../device/types";
import { DIALOG_MOTION } from "../frame/motion";
import { useApp, useAppStore } from "../store/app-provider";
import { QuitFlow, stayedOpen } from "./quit-flow";
import { useDialogFocus } from "./use-dialog-focus";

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

/** The dialogs of the quit flow: setup repair still running, or restore the location before quitting. */
export function QuitGuard() {
  const { status, repairingSetup } = useApp();
  const appStore = useAppStore();
  const [flow] = useState(() => new QuitFlow(getShell(), appStore));
  const quit = useSyncExternalStore(flow.subscribe, flow.getSnapshot);
  const { restoreOpen, repairOpen, error, action } = quit;
  const dialogRef = useRef<HTMLElement>(null);

  useEffect(() => flow.start(), [flow]);
  useDialogFocus(repairOpen ? "repair" : restoreOpen ? "restore" : false, dialogRef, () => flow.dismiss());

  if (!restoreOpen && !repairOpen) return null;

  if (repairOpen) {
    return (
      <m.div className="modal-layer quit-modal-layer" role="presentation" initial={{ opacity: 0 }} animate={{ opacity: 1 }}>
        <m.section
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
              onClick={() => flow.closeRepairDialog()}
            >
              Keep app open
            </button>
          </div>
        </m.section>
      </m.div>
    );
  }

  const busy = action !== "none";
  const stayed = stayedOpen(quit, status);
  return (
    <m.div className="modal-layer quit-modal-layer" role="presentation" initial={{ opacity: 0 }} animate={{ opacity: 1 }}>
      <m.section
        ref={dialogRef}
        className="confirm-dialog restore-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="quit-title"
        tabIndex={-1}
        {...DIALOG_MOTION}
      >
        <p className="eyebrow">{stayed ? "Quorvane is still open" : "Simulation still active"}</p>
        <h2 id="quit-title">{stayed ? "Quorvane did not quit" : "Restore location before quitting?"}</h2>
        {stayed ? null : <p>{restoreExplanation(status)}</p>}
        {error ? (
          <p className="field-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="dialog-actions">
          <button type="button" className="button button-danger" disabled={busy} onClick={() => void flow.restoreAndQuit()}>
            {action === "restore" ? "Restoring\u2026" : "Restore and quit"}
          </button>
          <button
            type="button"
            className="button button-secondary"
            disabled={busy}
            onClick={() => void flow.quitWithoutRestoring()}
          >
            {action === "quitWithoutRestore" ? "Quitting\u2026" : "Quit without restoring"}
          </button>
          <button
            type="button"
            className="button button-ghost"
            disabled={busy}
            data-dialog-autofocus
            onClick={() => flow.closeRestoreDialog()}
          >
            Cancel
          </button>
        </div>
      </m.section>
    </m.div>
  );
}
