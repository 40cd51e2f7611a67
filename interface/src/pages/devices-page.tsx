import {
  Check,
  CircleAlert,
  CircleX,
  Cpu,
  Download,
  HardDrive,
  LoaderCircle,
  RefreshCw,
  RotateCcw,
  Smartphone,
  Usb,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import type { ReactNode } from "react";
import { phoneHeading, severalPhonesConnected, type DeviceStateView } from "../device/device-state";
import type { DependencyCheck, EnvironmentReport } from "../device/types";
import { buildDiagnosticsReport, diagnosticsFileName } from "../diagnostics/diagnostics-report";
import { saveJsonFile } from "../diagnostics/save-json-file";
import { StatusPanel } from "../status/status-panel";
import { useApp } from "../store/app-provider";
import type { AppContextValue } from "../store/app-store";
import { connectionLabel, formatLocalTime, formatStateLabel } from "./labels";

const DASH = "\u2014";

/** What the status panel's primary button does on this page; the first rule that holds wins. */
export function devicesPrimaryAction(
  state: DeviceStateView,
  environment: EnvironmentReport | null,
  app: Pick<AppContextValue, "stopSimulation" | "cancelOperation" | "repairSetup" | "prepareDevice" | "setView" | "refresh">,
): () => void {
  const { readiness } = state;
  if (state.restore.required) return () => void app.stopSimulation();
  if (state.operation.cancelable) return () => void app.cancelOperation();
  if (environment && !environment.allReady) return () => void app.repairSetup();
  if (state.developerImage !== "mounted" && readiness.canStartSimulation) return () => void app.prepareDevice();
  if (readiness.canStartSimulation) return () => app.setView("map");
  return () => void app.refresh();
}

function primaryLabelOf(state: DeviceStateView): string {
  if (state.restore.required) return "Stop and restore";
  if (state.operation.cancelable) return "Cancel operation";
  return state.readiness.actionLabel;
}

function simulationLabel(state: DeviceStateView): string {
  if (state.simulation.active) return "Active";
  return state.restore.required ? "Potentially active" : "Inactive";
}

function DeviceCard({ state }: { state: DeviceStateView }) {
  const device = state.identity.device;
  const connection = connectionLabel(state.connection.state);
  const several = severalPhonesConnected(state.source);
  const facts: [string, ReactNode][] = [
    ["Model", device?.model ?? DASH],
    ["iOS", device && state.identity.state === "known" ? device.iosVersion : "Checking\u2026"],
    ["Identifier", device ? <span className="tabular">{device.maskedUdid}</span> : DASH],
    ["Connection", connection],
    ["Pairing", formatStateLabel(state.pairing)],
    ["Trust", formatStateLabel(state.trust)],
    ["Lock state", formatStateLabel(state.lock)],
    ["Developer Mode", formatStateLabel(state.developerMode)],
    ["Developer image", formatStateLabel(state.developerImage)],
    ["Tunnel", formatStateLabel(state.tunnel)],
    ["DVT", formatStateLabel(state.dvt)],
    ["Simulation", simulationLabel(state)],
    ["Restore", formatStateLabel(state.restore.state)],
    ["Last verified", state.lastVerifiedAt ? formatLocalTime(state.lastVerifiedAt) : "Not yet checked"],
  ];
  return (
    <article className="glass-card device-card">
      <div className="device-visual" aria-hidden="true">
        <span className="device-visual-island" />
        <Smartphone size={40} strokeWidth={1.2} />
        <span className={state.connection.connected ? "connection-wave is-connected" : "connection-wave"} />
      </div>
      <div className="device-card-copy">
        <p className="eyebrow">Selected device</p>
        <h2>{phoneHeading(state)}</h2>
        <p>
          {device
            ? `${device.model} · ${connection}`
            : several
              ? "Disconnect the others, then choose Check again."
              : "Connect with USB, unlock the device, and tap Trust."}
        </p>
        <dl className="device-facts" data-testid="device-readiness-facts">
          {facts.map(([term, value]) => (
            <div key={term}>
              <dt>{term}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      </div>
    </article>
  );
}

const DEPENDENCY_ICONS: Readonly<Record<string, LucideIcon>> = { python: Cpu, pymobiledevice3: HardDrive };

function DependencyItem({ check }: { check: DependencyCheck }) {
  const Icon = DEPENDENCY_ICONS[check.id] ?? Usb;
  return (
    <div className={`dependency-item is-${check.status}`}>
      <span className="dependency-icon" aria-hidden="true">
        <Icon size={17} />
      </span>
      <div className="dependency-copy">
        <strong>{check.label}</strong>
        <p>{check.detail}</p>
        {check.action ? <p className="dependency-action">Action: {check.action}</p> : null}
      </div>
      <span className="dependency-mark">
        {check.status === "ready" ? (
          <Check size={17} aria-label="Ready" />
        ) : (
          <CircleAlert size={17} aria-label={formatStateLabel(check.status)} />
        )}
      </span>
    </div>
  );
}

function SetupHealthCard() {
  const { deviceState, environment, activity, loading, resettingConnection, repairSetup, resetConnection } = useApp();
  const busy = deviceState.operation.busy;
  const restoreRequired = deviceState.restore.required;
  const exportDiagnostics = () =>
    saveJsonFile(buildDiagnosticsReport(deviceState, environment, activity), diagnosticsFileName());
  return (
    <section className="glass-card dependencies-card" aria-labelledby="setup-health-title">
      <div className="dependencies-header">
        <div>
          <p className="eyebrow">Local runtime</p>
          <h2 id="setup-health-title">Setup health</h2>
        </div>
        <div className="dependencies-actions">
          <button
            type="button"
            className="button button-secondary"
            onClick={() => void repairSetup()}
            disabled={loading || restoreRequired || busy}
            title={restoreRequired ? "Restore the location request before repairing setup." : undefined}
          >
            {loading ? (
              <LoaderCircle size={16} className="spin" aria-hidden="true" />
            ) : (
              <Wrench size={16} aria-hidden="true" />
            )}
            Repair setup
          </button>
          <button type="button" className="button button-secondary" onClick={exportDiagnostics}>
            <Download size={16} aria-hidden="true" />
            Export diagnostics
          </button>
          <button
            type="button"
            className="button button-secondary"
            onClick={() => void resetConnection()}
            disabled={resettingConnection || busy}
          >
            <RefreshCw size={16} className={resettingConnection ? "spin" : undefined} aria-hidden="true" />
            {resettingConnection ? "Resetting\u2026" : "Reset Quorvane connection"}
          </button>
        </div>
      </div>
      {environment ? (
        <div className="dependency-grid">
          {environment.checks.map((check) => (
            <DependencyItem key={check.id} check={check} />
          ))}
        </div>
      ) : (
        <div className="skeleton-list" role="status" aria-label="Checking dependencies">
          <span />
          <span />
          <span />
        </div>
      )}
      <p className="platform-note">
        {"Platform: "}
        {environment?.platform ?? "Checking\u2026"}
        {" · pymobiledevice3 "}
        {environment?.pymobiledeviceVersion ?? "not detected"}
      </p>
    </section>
  );
}

export function DevicesPage() {
  const app = useApp();
  const { deviceState, environment, loading, refresh, stopSimulation, cancelOperation, setOnboardingOpen } = app;
  const restoring = deviceState.restore.state === "restoring";
  const openGuide = () => setOnboardingOpen(true);
  return (
    <section className="content-page devices-page">
      <header className="page-header">
        <div className="page-header-copy">
          <p className="eyebrow">Connection and authorization</p>
          <h1>Devices</h1>
          <p>Quorvane only works with an unlocked iPhone you own and have explicitly trusted.</p>
        </div>
        <div className="dialog-actions device-toolbar">
          {deviceState.restore.required ? (
            <button
              type="button"
              className="button button-danger"
              onClick={() => void stopSimulation()}
              disabled={restoring}
            >
              <RotateCcw size={16} aria-hidden="true" />
              Stop and restore
            </button>
          ) : null}
          {deviceState.operation.cancelable ? (
            <button type="button" className="button button-secondary" onClick={() => void cancelOperation()}>
              <CircleX size={16} aria-hidden="true" />
              Cancel operation
            </button>
          ) : null}
          <button
            type="button"
            className="button button-secondary"
            onClick={() => void refresh()}
            disabled={loading || deviceState.operation.busy}
          >
            <RefreshCw size={16} className={loading ? "spin" : undefined} aria-hidden="true" />
            Check again
          </button>
          <button type="button" className="button button-ghost" onClick={openGuide}>
            Open connection guide
          </button>
        </div>
      </header>
      <div className="device-layout">
        <DeviceCard state={deviceState} />
        <StatusPanel
          state={deviceState}
          primaryAction={devicesPrimaryAction(deviceState, environment, app)}
          primaryLabel={primaryLabelOf(deviceState)}
          secondaryAction={openGuide}
          secondaryLabel="Connection guide"
          busy={loading || restoring}
        />
      </div>
      <SetupHealthCard />
    </section>
  );
}
