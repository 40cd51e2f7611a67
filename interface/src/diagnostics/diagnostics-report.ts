// The two exports of the interface: the redacted diagnostics report and the activity log. Both keep only
// each activity entry's time, level and title; detail texts never leave the computer.
import type { DeviceStateView } from "../device/device-state";
import type { DependencyCheck, EnvironmentReport } from "../device/types";
import { MAX_ACTIVITY } from "../storage/local-store";
import type { ActivityEntry, ActivityLevel } from "../storage/records";

export interface ExportedActivityEntry {
  timestamp: string;
  level: ActivityLevel;
  title: string;
}

export interface DiagnosticsReport {
  schemaVersion: 1;
  generatedAt: string;
  readiness: string;
  connection: string;
  identity: { model: string; iosVersion: string; identifier: string } | null;
  pairing: string;
  trust: string;
  lock: string;
  developerMode: string;
  developerImage: string;
  tunnel: string;
  dvt: string;
  restore: string;
  operation: string;
  lastVerifiedAt: string | null;
  dependencies: DependencyCheck[];
  platform: string | null;
  runtime: string;
  pymobiledevice3: string | null;
  lastMessage: string;
  lastTechnicalDetail: string | null;
  activity: ExportedActivityEntry[];
}

export interface ActivityExport {
  schemaVersion: 1;
  generatedAt: string;
  entries: ExportedActivityEntry[];
}

/** An activity entry as the exports carry it: no identifier, no detail. */
export function exportedEntry(entry: ActivityEntry): ExportedActivityEntry {
  return { timestamp: entry.timestamp, level: entry.level, title: entry.title };
}

export function buildDiagnosticsReport(
  view: DeviceStateView,
  environment: EnvironmentReport | null,
  activity: readonly ActivityEntry[],
  now: Date = new Date(),
): DiagnosticsReport {
  const device = view.identity.device;
  const status = view.source;
  return {
    schemaVersion: 1,
    generatedAt: now.toISOString(),
    readiness: view.readiness.level,
    connection: view.connection.state,
    identity: device ? { model: device.model, iosVersion: device.iosVersion, identifier: device.maskedUdid } : null,
    pairing: view.pairing,
    trust: view.trust,
    lock: view.lock,
    developerMode: view.developerMode,
    developerImage: view.developerImage,
    tunnel: view.tunnel,
    dvt: view.dvt,
    restore: view.restore.state,
    operation: view.operation.current,
    lastVerifiedAt: view.lastVerifiedAt ?? null,
    dependencies: environment ? environment.checks : [],
    platform: environment ? environment.platform : null,
    runtime: "Quorvane-managed runtime",
    pymobiledevice3: environment?.pymobiledeviceVersion ?? null,
    lastMessage: status.message,
    lastTechnicalDetail: status.technicalDetails ?? null,
    activity: activity.slice(0, MAX_ACTIVITY).map(exportedEntry),
  };
}

export function buildActivityExport(activity: readonly ActivityEntry[], now: Date = new Date()): ActivityExport {
  return { schemaVersion: 1, generatedAt: now.toISOString(), entries: activity.map(exportedEntry) };
}

/** The UTC date of `now` as YYYY-MM-DD. */
function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}

export function diagnosticsFileName(now: Date = new Date()): string {
  return `Quorvane-diagnostics-${utcDate(now)}.json`;
}

export function activityFileName(now: Date = new Date()): string {
  return `Quorvane-activity-${utcDate(now)}.json`;
}
