import {
  Activity,
  ChevronDown,
  Database,
  Download,
  Eraser,
  Heart,
  ListX,
  Map as MapIcon,
  Moon,
  PackageCheck,
  RotateCcwClock,
  Shield,
  SlidersHorizontal,
  Sun,
  Wrench,
  X,
  type LucideIcon,
} from "lucide-react";
import { AnimatePresence, m } from "motion/react";
import { useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { APP_VERSION } from "../app-version";
import { formatCoordinates } from "../device/coordinates";
import type { SimulationMode, TimeoutProfile } from "../device/types";
import { buildDiagnosticsReport, diagnosticsFileName } from "../diagnostics/diagnostics-report";
import { saveJsonFile } from "../diagnostics/save-json-file";
import { Dialog } from "../dialogs/dialog";
import { MOTION_PRESETS } from "../frame/motion";
import type { MapProviderPreference } from "../storage/records";
import { useApp } from "../store/app-provider";
import type { ClearKind } from "../store/app-store";
import { UpdateSettingsCard } from "../update/update-settings-card";

export const DELETE_CONFIRMATIONS: Readonly<Record<ClearKind, string>> = {
  history: "Delete all recent locations from this computer?",
  favorites: "Delete all favorite locations from this computer?",
  logs: "Delete the local activity log?",
  all: "Delete history, favorites, logs, and local Quorvane preferences?",
};

export type LegalKind = "privacy" | "licenses" | "notices";

export const LEGAL_TEXTS: Readonly<Record<LegalKind, { title: string; text: string }>> = {
  privacy: {
    title: "Privacy policy",
    text: "Quorvane processes authorized device state locally. Preferences, favorites, recent locations, and redacted activity stay on this computer. Map tiles, street routing, and optional search contact their attributed providers directly.",
  },
  licenses: {
    title: "Licenses",
    text: "Quorvane\u2019s application and bundled dependencies retain their respective licenses. The pymobiledevice3 boundary is distributed under GPL-3.0-or-later; full license texts ship with the app.",
  },
  notices: {
    title: "Open-source notices",
    text: "Quorvane is built with React, its own desktop application framework on GTK and WebKitGTK, MapLibre GL, OpenStreetMap data, OpenFreeMap, Valhalla routing, Lucide icons, Motion and pymobiledevice3, each under its own license.",
  },
};

const SIMULATION_MODES: readonly { value: SimulationMode; label: string }[] = [
  { value: "fixed", label: "Fixed" },
  { value: "precisionTest", label: "Precision" },
  { value: "microRoute", label: "Micro Route" },
  { value: "kovRoute", label: "Kov Route" },
];

const MAP_PROVIDERS: readonly { value: MapProviderPreference; label: string }[] = [
  { value: "automatic", label: "Automatic" },
  { value: "primary", label: "OpenStreetMap" },
  { value: "fallback", label: "OpenFreeMap" },
];

const TIMEOUT_PROFILES: readonly { value: TimeoutProfile; label: string }[] = [
  { value: "standard", label: "Standard" },
  { value: "patient", label: "Patient" },
];

/** One of the four modes; anything else gives "fixed". */
export function normalizeSimulationMode(value: string): SimulationMode {
  return SIMULATION_MODES.some((mode) => mode.value === value) ? (value as SimulationMode) : "fixed";
}

export function normalizeMapProvider(value: string): MapProviderPreference {
  return value === "primary" || value === "fallback" ? value : "automatic";
}

export function normalizeTimeoutProfile(value: string): TimeoutProfile {
  return value === "patient" ? "patient" : "standard";
}

type ShownDialog = { kind: "delete"; clear: ClearKind } | { kind: "legal"; legal: LegalKind } | null;

function SettingCard(props: { icon: LucideIcon; title: string; detail: string; children: ReactNode }) {
  const { icon: Icon, title, detail, children } = props;
  return (
    <article className="glass-card settings-card production-setting-card">
      <span className="settings-card-icon" aria-hidden="true">
        <Icon size={20} />
      </span>
      <div className="settings-card-copy">
        <h3>{title}</h3>
        <p>{detail}</p>
      </div>
      <div className="setting-control">{children}</div>
    </article>
  );
}

function LocalDataButton(props: { icon: LucideIcon; title: string; count: number; danger?: boolean; onClick(): void }) {
  const { icon: Icon, title, count, danger = false, onClick } = props;
  return (
    <button type="button" className={danger ? "is-danger" : undefined} onClick={onClick}>
      <Icon size={17} aria-hidden="true" />
      <strong>{title}</strong>
      <span className="tabular">{count}</span>
    </button>
  );
}

function DeleteDialog({ clear, onConfirm, onCancel }: { clear: ClearKind; onConfirm(): void; onCancel(): void }) {
  return (
    <>
      <p className="eyebrow">Delete local data</p>
      <h2 id="settings-dialog-title">{DELETE_CONFIRMATIONS[clear]}</h2>
      <p>This action cannot be undone.</p>
      <div className="dialog-actions">
        <button type="button" className="button button-danger" onClick={onConfirm}>
          Delete
        </button>
        <button type="button" className="button button-ghost" onClick={onCancel} data-dialog-autofocus>
          Cancel
        </button>
      </div>
    </>
  );
}

function LegalDialog({ legal, onDone }: { legal: LegalKind; onDone(): void }) {
  const { title, text } = LEGAL_TEXTS[legal];
  return (
    <>
      <p className="eyebrow">Quorvane</p>
      <h2 id="settings-dialog-title">{title}</h2>
      <p>{text}</p>
      <div className="dialog-actions">
        <button type="button" className="button button-primary" onClick={onDone} data-dialog-autofocus>
          Done
        </button>
      </div>
    </>
  );
}

function SettingsDialog(props: { dialog: NonNullable<ShownDialog>; onClose(): void; onDelete(kind: ClearKind): void }) {
  const { dialog, onClose, onDelete } = props;
  return (
    <Dialog
      className={dialog.kind === "legal" ? "confirm-dialog legal-dialog" : "confirm-dialog"}
      labelledBy="settings-dialog-title"
      onEscape={onClose}
    >
      {dialog.kind === "legal" ? (
        <LegalDialog legal={dialog.legal} onDone={onClose} />
      ) : (
        <DeleteDialog clear={dialog.clear} onConfirm={() => onDelete(dialog.clear)} onCancel={onClose} />
      )}
    </Dialog>
  );
}

export function SettingsPage() {
  const app = useApp();
  const {
    theme,
    defaultSimulationMode,
    defaultLocation,
    target,
    mapProviderPreference,
    timeoutProfile,
    favorites,
    recents,
    activity,
    deviceState,
    environment,
  } = app;
  const [dialog, setDialog] = useState<ShownDialog>(null);
  const [toast, setToast] = useState<string | null>(null);
  const other = theme === "dark" ? "light" : "dark";
  const atDefault = target.latitude === defaultLocation.latitude && target.longitude === defaultLocation.longitude;

  const confirmDelete = (kind: ClearKind) => {
    app.clearLocalData(kind);
    setToast(kind === "all" ? "All local Quorvane data was deleted." : "The selected local data was deleted.");
    setDialog(null);
  };
  const exportReport = () => {
    saveJsonFile(buildDiagnosticsReport(deviceState, environment, activity), diagnosticsFileName());
    setToast("A redacted support report was exported.");
  };
  const changeTimeoutProfile = (value: string) => {
    // A profile the backend refuses is neither saved nor shown; the select keeps the previous one.
    app.setTimeoutProfile(normalizeTimeoutProfile(value)).catch(() => undefined);
  };

  return (
    <section className="content-page settings-page production-settings">
      <header className="page-header settings-header">
        <div className="page-header-copy">
          <h1>Settings</h1>
          <p>Simple defaults for your map, routes, and connected iPhone.</p>
        </div>
        <span className="local-first-badge">
          <Shield size={13} aria-hidden="true" /> Local-first
        </span>
      </header>

      <section className="settings-section" aria-labelledby="settings-general-title">
        <div className="settings-section-heading">
          <h2 id="settings-general-title">General</h2>
          <span>Changes save automatically</span>
        </div>
        <div className="settings-grid production-settings-grid">
          <SettingCard
            icon={theme === "dark" ? Moon : Sun}
            title="Appearance"
            detail="Choose the theme that feels best in your workspace."
          >
            <button type="button" className="button button-secondary" onClick={app.toggleTheme}>
              Use {other} theme
            </button>
          </SettingCard>
          <SettingCard icon={SlidersHorizontal} title="Default mode" detail="The mode selected when you open the map.">
            <select
              aria-label="Default simulation mode"
              value={defaultSimulationMode}
              onChange={(event) => app.setDefaultSimulationMode(normalizeSimulationMode(event.target.value))}
            >
              {SIMULATION_MODES.map((mode) => (
                <option key={mode.value} value={mode.value}>
                  {mode.label}
                </option>
              ))}
            </select>
          </SettingCard>
          <SettingCard
            icon={MapIcon}
            title="Default location"
            detail={`${defaultLocation.label} · ${formatCoordinates(defaultLocation, 4)}`}
          >
            <button
              type="button"
              className="button button-secondary"
              disabled={atDefault}
              onClick={() => {
                app.setCurrentAsDefaultLocation();
                setToast("The current map point is now your default.");
              }}
            >
              Use current point
            </button>
          </SettingCard>
          <SettingCard icon={Shield} title="iPhone setup" detail="USB, Trust, Developer Mode, and connection preparation.">
            <button type="button" className="button button-secondary" onClick={() => app.setOnboardingOpen(true)}>
              Open setup guide
            </button>
          </SettingCard>
        </div>
      </section>

      <details className="glass-card settings-advanced">
        <summary>
          <MapIcon size={17} aria-hidden="true" />
          <span>Map and connection</span>
          <ChevronDown size={16} aria-hidden="true" />
        </summary>
        <div className="settings-advanced-grid">
          <label className="settings-advanced-row">
            <span>
              <strong>Map loading</strong>
              <small>Automatic is recommended and switches provider if needed.</small>
            </span>
            <select
              aria-label="Map provider preference"
              value={mapProviderPreference}
              onChange={(event) => app.setMapProviderPreference(normalizeMapProvider(event.target.value))}
            >
              {MAP_PROVIDERS.map((provider) => (
                <option key={provider.value} value={provider.value}>
                  {provider.label}
                </option>
              ))}
            </select>
          </label>
          <label className="settings-advanced-row">
            <span>
              <strong>Connection patience</strong>
              <small>Use Patient only when preparation is consistently slow.</small>
            </span>
            <select
              aria-label="Device timeout profile"
              value={timeoutProfile}
              onChange={(event) => changeTimeoutProfile(event.target.value)}
            >
              {TIMEOUT_PROFILES.map((profile) => (
                <option key={profile.value} value={profile.value}>
                  {profile.label}
                </option>
              ))}
            </select>
          </label>
        </div>
      </details>

      <section className="glass-card privacy-card compact-privacy-card" aria-labelledby="settings-local-data-title">
        <div className="privacy-card-heading">
          <div>
            <h2 id="settings-local-data-title">Local data</h2>
            <p>Favorites, recent locations, and activity stay on this computer.</p>
          </div>
          <span className="privacy-badge">
            <Database size={13} aria-hidden="true" /> Private
          </span>
        </div>
        <div className="privacy-actions">
          <LocalDataButton
            icon={RotateCcwClock}
            title="Recent"
            count={recents.length}
            onClick={() => setDialog({ kind: "delete", clear: "history" })}
          />
          <LocalDataButton
            icon={Heart}
            title="Favorites"
            count={favorites.length}
            onClick={() => setDialog({ kind: "delete", clear: "favorites" })}
          />
          <LocalDataButton
            icon={ListX}
            title="Activity"
            count={activity.length}
            onClick={() => setDialog({ kind: "delete", clear: "logs" })}
          />
          <LocalDataButton
            icon={Eraser}
            title="Delete all"
            count={recents.length + favorites.length + activity.length}
            danger
            onClick={() => setDialog({ kind: "delete", clear: "all" })}
          />
        </div>
      </section>

      <details className="glass-card settings-advanced support-panel">
        <summary>
          <Activity size={17} aria-hidden="true" />
          <span>Support</span>
          <small>{deviceState.readiness.isReady ? "iPhone ready" : deviceState.readiness.title}</small>
          <ChevronDown size={16} aria-hidden="true" />
        </summary>
        <div className="support-panel-content">
          <p>Use these tools only if setup or the device connection is not working.</p>
          <div className="dialog-actions">
            <button type="button" className="button button-secondary" onClick={() => void app.refresh()}>
              <Activity size={16} aria-hidden="true" /> Check connection
            </button>
            <button
              type="button"
              className="button button-secondary"
              onClick={() => void app.repairSetup()}
              disabled={deviceState.restore.required}
            >
              <Wrench size={16} aria-hidden="true" /> Repair setup
            </button>
            <button type="button" className="button button-secondary" onClick={exportReport}>
              <Download size={16} aria-hidden="true" /> Export support report
            </button>
          </div>
        </div>
      </details>

      <UpdateSettingsCard />

      <footer className="settings-about">
        <PackageCheck size={20} aria-hidden="true" />
        <div>
          <strong>Quorvane {APP_VERSION}</strong>
          <p>No account or third-party analytics.</p>
        </div>
        <div className="legal-actions-inline">
          <button type="button" className="text-button" onClick={() => setDialog({ kind: "legal", legal: "privacy" })}>
            Privacy
          </button>
          <button type="button" className="text-button" onClick={() => setDialog({ kind: "legal", legal: "licenses" })}>
            Licenses
          </button>
          <button type="button" className="text-button" onClick={() => setDialog({ kind: "legal", legal: "notices" })}>
            Notices
          </button>
        </div>
      </footer>

      {createPortal(
        <>
          <AnimatePresence>
            {toast ? (
              <m.aside
                key={toast}
                className="toast"
                role="status"
                initial={{ opacity: 0, y: 12 }}
                animate={{ opacity: 1, y: 0 }}
                exit={{ opacity: 0, y: 8 }}
                transition={MOTION_PRESETS.standard}
              >
                <p>{toast}</p>
                <button
                  type="button"
                  className="icon-button"
                  aria-label="Dismiss notification"
                  onClick={() => setToast(null)}
                >
                  <X size={16} aria-hidden="true" />
                </button>
              </m.aside>
            ) : null}
          </AnimatePresence>
          <AnimatePresence>
            {dialog ? (
              <SettingsDialog
                key="settings-dialog"
                dialog={dialog}
                onClose={() => setDialog(null)}
                onDelete={confirmDelete}
              />
            ) : null}
          </AnimatePresence>
        </>,
        // The page stage is animated; a transformed ancestor would pin these fixed layers to itself.
        document.body,
      )}
    </section>
  );
}
