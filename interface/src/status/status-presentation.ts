import { leadingVersionNumber, type DeviceStateView, type ReadinessLevel } from "../device/device-state";

export type StatusTone = "success" | "active" | "danger" | "attention" | "progress" | "neutral";

export interface StatusPresentation {
  title: string;
  description: string;
  tone: StatusTone;
  /** Stages passed, 0 to 4. */
  stage: number;
  primaryLabel: string;
}

export const STAGE_NAMES = ["Connected", "Authorized", "Prepared", "Location"] as const;

const TONE_BY_LEVEL: Record<ReadinessLevel, StatusTone> = {
  ready: "success",
  active: "active",
  error: "danger",
  actionRequired: "attention",
  developerConnectionRequired: "attention",
  checking: "progress",
  restoring: "progress",
  disconnected: "neutral",
};

function stageOf(view: DeviceStateView): number {
  if (!view.connection.connected) return 0;
  if (view.trust !== "trusted" || view.lock !== "unlocked") return 1;
  const major = leadingVersionNumber(view.identity.device?.iosVersion ?? "0") ?? 0;
  if (view.developerMode !== "enabled" && major >= 16) return 2;
  if (view.developerImage !== "mounted") return 2;
  if (view.readiness.isReady || view.simulation.active) return 4;
  return 3;
}

export function statusPresentation(view: DeviceStateView): StatusPresentation {
  return {
    title: view.readiness.title,
    description: view.readiness.detail,
    tone: TONE_BY_LEVEL[view.readiness.level],
    stage: stageOf(view),
    primaryLabel: view.readiness.actionLabel,
  };
}

/** The stage bar: the running operation's progress, else the stage in quarters. */
export function stageProgressValue(view: DeviceStateView, stage: number): number {
  return view.operation.busy ? view.operation.progress : stage * 25;
}
