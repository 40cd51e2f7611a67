import { CircleCheck, Download, RefreshCw } from "lucide-react";
import { APP_VERSION } from "../app-version";
import { useUpdateState, useUpdateStore } from "./update-provider";
import { installNotReplaceable, type UpdateState } from "./update-store";

function statusLine(state: UpdateState): string {
  const version = state.availableVersion ?? "update";
  switch (state.phase) {
    case "unsupported":
      return "Automatic updates are available in the installed desktop app.";
    case "available":
      return `Quorvane ${version} is available.`;
    case "downloading":
    case "installing":
      return `Quorvane ${version} is being installed.`;
    case "installed":
      return `Quorvane ${version} is installed and takes effect when you reopen Quorvane.`;
    case "upToDate":
      return `Quorvane ${APP_VERSION} is up to date.`;
    case "error":
      // Refused because this user cannot replace the installation: the check itself went well.
      return installNotReplaceable(state) && state.availableVersion
        ? `Quorvane ${version} is available.`
        : "The last update check did not complete.";
    default:
      return "Quorvane checks for signed updates when it opens.";
  }
}

/** The "App updates" card of the Settings page. */
export function UpdateSettingsCard() {
  const store = useUpdateStore();
  const state = useUpdateState();
  const { phase } = state;
  const checking = phase === "checking";
  return (
    <section className="glass-card settings-update-card" aria-labelledby="settings-update-title">
      <span className="settings-card-icon" aria-hidden="true">
        {phase === "upToDate" ? <CircleCheck size={20} /> : <Download size={20} />}
      </span>
      <div className="settings-update-copy">
        <h2 id="settings-update-title">App updates</h2>
        <p>{statusLine(state)}</p>
        {state.error ? (
          <details className="technical-details">
            <summary>Technical details</summary>
            <code>{state.error}</code>
          </details>
        ) : null}
      </div>
      {phase === "available" ? (
        <button type="button" className="button button-secondary" onClick={() => store.showUpdatePrompt()}>
          View update
        </button>
      ) : (
        <button
          type="button"
          className="button button-secondary"
          onClick={() => void store.checkForUpdates(true)}
          disabled={checking || phase === "downloading" || phase === "installing" || phase === "unsupported"}
        >
          <RefreshCw size={16} className={checking ? "spin" : undefined} aria-hidden="true" />
          {checking ? "Checking\u2026" : "Check for updates"}
        </button>
      )}
    </section>
  );
}
