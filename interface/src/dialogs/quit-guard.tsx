import { useEffect, useState } from "react";
import { getShell } from "../device/shell-bridge";
import type { StoreStatus } from "../device/types";
import { useApp, useAppStore } from "../store/app-provider";
import { useStoreState } from "../store/use-store-state";
import { Dialog } from "./dialog";
import { QuitFlow, stayedOpen, type QuitState } from "./quit-flow";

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

function RepairRunning({ repairingSetup, onKeepOpen }: { repairingSetup: boolean; onKeepOpen(): void }) {
  return (
    <>
      <p className="eyebrow">{repairingSetup ? "Local setup in progress" : "Local setup finished"}</p>
      <h2 id="repair-close-title">{repairingSetup ? "Setup repair is still running" : "Setup repair has finished"}</h2>
      <p>
        {repairingSetup
          ? "Keep Quorvane open while the bounded Python environment repair finishes. The app will report success or a concrete recovery action."
          : "You can review the setup result in Devices, then close Quorvane normally."}
      </p>
      <div className="dialog-actions">
        <button type="button" className="button button-primary" data-dialog-autofocus onClick={onKeepOpen}>
          Keep app open
        </button>
      </div>
    </>
  );
}

function RestoreBeforeQuit({ quit, status, flow }: { quit: QuitState; status: StoreStatus; flow: QuitFlow }) {
  const { error, action } = quit;
  const busy = action !== "none";
  const stayed = stayedOpen(quit, status);
  return (
    <>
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
    </>
  );
}

/** The dialogs of the quit flow: setup repair still running, or restore the location before quitting. */
export function QuitGuard() {
  const { status, repairingSetup } = useApp();
  const appStore = useAppStore();
  const [flow] = useState(() => new QuitFlow(getShell(), appStore));
  const quit = useStoreState(flow);
  const { restoreOpen, repairOpen } = quit;

  useEffect(() => flow.start(), [flow]);

  if (!restoreOpen && !repairOpen) return null;

  return (
    <Dialog
      className={repairOpen ? "confirm-dialog" : "confirm-dialog restore-dialog"}
      layerClassName="quit-modal-layer"
      labelledBy={repairOpen ? "repair-close-title" : "quit-title"}
      showing={repairOpen ? "repair" : "restore"}
      onEscape={() => flow.dismiss()}
    >
      {repairOpen ? (
        <RepairRunning repairingSetup={repairingSetup} onKeepOpen={() => flow.closeRepairDialog()} />
      ) : (
        <RestoreBeforeQuit quit={quit} status={status} flow={flow} />
      )}
    </Dialog>
  );
}
