import { Download, RefreshCw, ShieldCheck, X } from "lucide-react";
import { AnimatePresence, m } from "motion/react";
import { useEffect } from "react";
import { createPortal } from "react-dom";
import { Dialog } from "../dialogs/dialog";
import { MOTION_PRESETS } from "../frame/motion";
import { useOverlaySlot } from "../frame/overlay-slot";
import { useApp, useAppStore } from "../store/app-provider";
import { useUpdateState, useUpdateStore } from "./update-provider";
import {
  NOT_REPLACEABLE,
  downloadPercent,
  formatDownloadProgress,
  installNotReplaceable,
  type UpdateState,
} from "./update-store";

function TechnicalDetails({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <details className="technical-details">
      <summary>Technical details</summary>
      <code>{error}</code>
    </details>
  );
}

const PROGRESS_MOTION = {
  initial: { opacity: 0, y: 12 },
  animate: { opacity: 1, y: 0 },
  transition: MOTION_PRESETS.standard,
} as const;

function UpdateProgressDialog({ state }: { state: UpdateState }) {
  const installing = state.phase === "installing";
  const progressText = formatDownloadProgress(state.downloadedBytes, state.totalBytes);
  const percent = downloadPercent(state);
  return (
    <Dialog
      className="confirm-dialog update-progress-dialog"
      layerClassName="update-modal-layer"
      role="alertdialog"
      labelledBy="update-progress-title"
      panelMotion={PROGRESS_MOTION}
    >
      <span className="dialog-icon" aria-hidden="true">
        <Download size={21} />
      </span>
      <p className="eyebrow">Signed app update</p>
      <h2 id="update-progress-title">
        {installing ? "Installing and restarting\u2026" : `Downloading Quorvane ${state.availableVersion ?? "update"}\u2026`}
      </h2>
      <p>Keep Quorvane open. The package signature is verified before installation.</p>
      <div
        className={percent === null ? "update-progress-track is-indeterminate" : "update-progress-track"}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent === null ? undefined : Math.round(percent)}
        aria-label={progressText}
      >
        <span style={percent === null ? undefined : { width: `${percent}%` }} />
      </div>
      <p className="update-progress-copy" aria-live="polite">
        {installing ? "Download verified. Starting the installer." : progressText}
      </p>
    </Dialog>
  );
}

function promptTitle(state: UpdateState): string {
  const version = state.availableVersion ?? "";
  if (state.phase === "error") return "Quorvane could not finish the update";
  if (state.phase === "installed") return `Quorvane ${version} is installed`;
  return `Quorvane ${version} is ready`;
}

function PromptPanel({ state, blocked }: { state: UpdateState; blocked: boolean }) {
  const store = useUpdateStore();
  const failed = state.phase === "error";
  // An installation this user cannot replace: no retry can help, and no check failed, so the
  // prompt says who can update and offers no retry.
  const notReplaceable = installNotReplaceable(state);
  const installed = state.phase === "installed";
  const Icon = notReplaceable ? Download : failed ? RefreshCw : ShieldCheck;
  let text = "Install the signed update now. Quorvane will restart when it is ready.";
  if (notReplaceable) text = NOT_REPLACEABLE;
  else if (failed) text = "Check your internet connection, then try again.";
  else if (installed) text = "The update takes effect when you reopen Quorvane.";
  else if (blocked) text = "Restore the iPhone\u2019s real location and wait for device work to finish before updating.";
  let eyebrow = "Update available";
  if (notReplaceable) eyebrow = "Signed app update";
  else if (failed) eyebrow = "Update check needs attention";
  else if (installed) eyebrow = "Update installed";
  return (
    <m.aside
      className="update-prompt"
      role="region"
      aria-live="polite"
      aria-labelledby="update-prompt-title"
      initial={{ opacity: 0, y: 18 }}
      animate={{ opacity: 1, y: 0 }}
      exit={{ opacity: 0, y: 12 }}
      transition={MOTION_PRESETS.standard}
    >
      <span className="update-prompt-icon" aria-hidden="true">
        <Icon size={20} />
      </span>
      <div className="update-prompt-copy">
        <p className="eyebrow">{eyebrow}</p>
        <h2 id="update-prompt-title">{promptTitle(state)}</h2>
        <p>{text}</p>
        {!failed && state.releaseNotes ? <p className="update-release-notes">{state.releaseNotes}</p> : null}
        <TechnicalDetails error={state.error} />
        <div className="dialog-actions">
          {installed || notReplaceable ? null : failed ? (
            <button type="button" className="button button-primary" onClick={() => void store.checkForUpdates(true)}>
              <RefreshCw size={16} aria-hidden="true" />
              Try again
            </button>
          ) : (
            <button
              type="button"
              className="button button-primary"
              onClick={() => void store.installUpdate()}
              disabled={blocked}
            >
              <Download size={16} aria-hidden="true" />
              Update now
            </button>
          )}
          <button type="button" className="button button-ghost" onClick={() => store.hideUpdatePrompt()}>
            {installed ? "Close" : "Later"}
          </button>
        </div>
      </div>
      <button
        type="button"
        className="icon-button update-prompt-dismiss"
        aria-label="Remind me about this update later"
        onClick={() => store.hideUpdatePrompt()}
      >
        <X size={16} aria-hidden="true" />
      </button>
    </m.aside>
  );
}

const VISIBLE_PHASES: ReadonlySet<UpdateState["phase"]> = new Set([
  "available",
  "downloading",
  "installing",
  "installed",
  "error",
]);

/** The update offer in the top bar's slot; its first mount makes the one silent check of the run. */
export function UpdatePrompt() {
  const store = useUpdateStore();
  const state = useUpdateState();
  const { deviceState, repairingSetup } = useApp();
  const appStore = useAppStore();
  useEffect(() => {
    void store.silentUpdateCheck();
  }, [store]);
  // A page rebuilt during an install had its device check refused; the install's end, or a check that
  // finds none under way, lets it run.
  useEffect(() => store.onInstallEnded(() => appStore.installEnded()), [store, appStore]);
  const visible = state.promptVisible && VISIBLE_PHASES.has(state.phase);
  const busy = state.phase === "downloading" || state.phase === "installing";
  // The backend tests its own conditions again before it installs.
  const blocked = deviceState.restore.required || deviceState.operation.busy || repairingSetup;
  const slot = useOverlaySlot();
  const layers = (
    <AnimatePresence>
      {visible && busy ? <UpdateProgressDialog key="progress" state={state} /> : null}
      {visible && !busy ? <PromptPanel key="prompt" state={state} blocked={blocked} /> : null}
    </AnimatePresence>
  );
  // Outside the frame (a test of the prompt alone) the layers stay where the prompt is.
  return slot ? createPortal(layers, slot) : layers;
}
