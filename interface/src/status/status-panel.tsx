import {
  Check,
  CircleAlert,
  CircleCheck,
  CodeXml,
  LoaderCircle,
  LockKeyhole,
  PlugZap,
  RotateCcw,
  ShieldCheck,
  Smartphone,
  Usb,
  type LucideIcon,
} from "lucide-react";
import { AnimatePresence, m } from "motion/react";
import { useState } from "react";
import type { DeviceStateView } from "../device/device-state";
import type { DevicePhase } from "../device/types";
import { MOTION_PRESETS } from "../frame/motion";
import { STAGE_NAMES, stageProgressValue, statusPresentation } from "./status-presentation";

const PHASE_ICONS: Record<DevicePhase, LucideIcon> = {
  noDevice: Usb,
  deviceDetected: Smartphone,
  locationActive: Smartphone,
  deviceLocked: LockKeyhole,
  trustRequired: ShieldCheck,
  developerModeRequired: CodeXml,
  preparingDeveloperServices: PlugZap,
  startingTunnel: PlugZap,
  applyingLocation: PlugZap,
  ready: CircleCheck,
  restoringRealLocation: RotateCcw,
  error: CircleAlert,
};

export interface StatusPanelProps {
  state: DeviceStateView;
  primaryAction?: () => void;
  secondaryAction?: () => void;
  primaryLabel?: string;
  secondaryLabel?: string;
  busy?: boolean;
}

export function StatusPanel({
  state,
  primaryAction,
  secondaryAction,
  primaryLabel,
  secondaryLabel,
  busy = false,
}: StatusPanelProps) {
  const [detailsOpen, setDetailsOpen] = useState(false);
  const presentation = statusPresentation(state);
  const { tone, stage } = presentation;
  const status = state.source;
  const level = state.readiness.level;
  const Icon = level === "developerConnectionRequired" ? PlugZap : (PHASE_ICONS[status.phase] ?? CircleAlert);
  const device = state.identity.device;
  const developerUnavailable = status.phase === "error" && (status.tunnel === "error" || status.dvt === "error");
  const showStages = tone === "progress" || tone === "success" || tone === "active" || level === "developerConnectionRequired";
  const barValue = stageProgressValue(state, stage);
  const contentKey = `${level}|${status.phase}|${status.recoverable ? "recoverable" : ""}`;
  const isAlert = level === "error";

  return (
    <m.section
      layout
      className={`status-panel${tone === "neutral" ? "" : ` tone-${tone}`}`}
      role={isAlert ? "alert" : "status"}
      aria-live={isAlert ? "assertive" : "polite"}
      aria-atomic="true"
    >
      <AnimatePresence mode="popLayout" initial={false}>
        <m.div
          key={contentKey}
          className="status-panel-content"
          initial={{ opacity: 0, y: 7 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -5 }}
          transition={MOTION_PRESETS.standard}
        >
          <div className="status-illustration" aria-hidden="true">
            <span className="status-illustration-grid" />
            <span className="status-illustration-icon">
              <Icon size={22} strokeWidth={1.8} className={tone === "progress" ? "spin-soft" : undefined} />
            </span>
            {tone === "progress" ? (
              <span className="connection-route">
                <i />
                <i />
                <i />
              </span>
            ) : null}
            {tone === "success" ? <Check className="status-check" size={16} strokeWidth={2.4} /> : null}
          </div>
          <div className="status-copy">
            <p className="status-kicker">Device status</p>
            <h2>{presentation.title}</h2>
            <p>{presentation.description}</p>
            {device ? (
              <p className="status-device-name">
                {`${device.model} · iOS ${device.iosVersion}`}
                {developerUnavailable ? " · Developer connection unavailable" : ""}
              </p>
            ) : null}
          </div>
        </m.div>
      </AnimatePresence>

      {showStages ? (
        <div className="stage-progress">
          <div
            className="stage-progress-track"
            role="progressbar"
            aria-label={`Connection progress: ${Math.round(barValue)} percent`}
            aria-valuenow={barValue}
            aria-valuemin={0}
            aria-valuemax={100}
          >
            <m.span
              className="stage-progress-bar"
              initial={false}
              animate={{ width: `${barValue}%` }}
              transition={MOTION_PRESETS.slow}
            />
          </div>
          <ol>
            {STAGE_NAMES.map((name, index) => {
              const complete = index < stage;
              return (
                <li key={name} className={complete ? "is-complete" : undefined}>
                  <span className="stage-badge" aria-hidden="true">
                    {complete ? <Check size={10} /> : index + 1}
                  </span>
                  {name}
                </li>
              );
            })}
          </ol>
        </div>
      ) : null}

      {primaryAction || secondaryAction ? (
        <div className="status-actions">
          {primaryAction ? (
            <button
              type="button"
              className={tone === "danger" || tone === "active" ? "button button-danger" : "button button-primary"}
              onClick={primaryAction}
              disabled={busy}
            >
              {busy ? <LoaderCircle size={15} className="spin" aria-hidden="true" /> : null}
              {primaryLabel ?? presentation.primaryLabel}
            </button>
          ) : null}
          {secondaryAction ? (
            <button type="button" className="button button-secondary" onClick={secondaryAction} disabled={busy}>
              {secondaryLabel}
            </button>
          ) : null}
        </div>
      ) : null}

      {status.technicalDetails ? (
        <div className="technical-disclosure">
          <button
            type="button"
            aria-expanded={detailsOpen}
            className={detailsOpen ? "is-open" : undefined}
            onClick={() => setDetailsOpen((open) => !open)}
          >
            Technical details <span aria-hidden="true">{detailsOpen ? "\u2212" : "+"}</span>
          </button>
          <AnimatePresence initial={false}>
            {detailsOpen ? (
              <m.pre
                key="details"
                initial={{ height: 0, opacity: 0 }}
                animate={{ height: "auto", opacity: 1 }}
                exit={{ height: 0, opacity: 0 }}
                transition={MOTION_PRESETS.standard}
              >
                {status.technicalDetails}
              </m.pre>
            ) : null}
          </AnimatePresence>
        </div>
      ) : null}
    </m.section>
  );
}
