import { CircleAlert, CircleCheck, Clock3, Download, Info, Trash2, TriangleAlert, type LucideIcon } from "lucide-react";
import { useState } from "react";
import { createPortal } from "react-dom";
import { activityFileName, buildActivityExport } from "../diagnostics/diagnostics-report";
import { saveJsonFile } from "../diagnostics/save-json-file";
import { Dialog } from "../dialogs/dialog";
import type { ActivityEntry, ActivityLevel } from "../storage/records";
import { useApp } from "../store/app-provider";
import { formatLocalTime } from "./labels";

type Filter = "all" | ActivityLevel;

const FILTERS: readonly { id: Filter; label: string }[] = [
  { id: "all", label: "All" },
  { id: "info", label: "Connections" },
  { id: "success", label: "Success" },
  { id: "warning", label: "Warning" },
  { id: "error", label: "Error" },
];

const LEVEL_ICONS: Readonly<Record<ActivityLevel, LucideIcon>> = {
  info: Info,
  success: CircleCheck,
  warning: TriangleAlert,
  error: CircleAlert,
};

function matches(entry: ActivityEntry, filter: Filter): boolean {
  return filter === "all" || entry.level === filter;
}

function ActivityItem({ entry }: { entry: ActivityEntry }) {
  const Icon = LEVEL_ICONS[entry.level] ?? Info;
  return (
    <article className={`activity-entry is-${entry.level}`}>
      <span className="activity-icon" aria-hidden="true">
        <Icon size={17} />
      </span>
      <div className="activity-copy">
        <h3>{entry.title}</h3>
        <p>{entry.detail}</p>
      </div>
      <time dateTime={entry.timestamp}>{formatLocalTime(entry.timestamp)}</time>
    </article>
  );
}

function ClearConfirmation({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
  // Portalled: the page stage is animated, and a transformed ancestor would pin a fixed layer to itself.
  return createPortal(
    <Dialog className="confirm-dialog" labelledBy="activity-clear-title" onEscape={onCancel}>
      <p className="eyebrow">Local activity</p>
      <h2 id="activity-clear-title">Clear the activity history?</h2>
      <p>This removes the redacted events stored on this computer.</p>
      <div className="dialog-actions">
        <button type="button" className="button button-danger" onClick={onConfirm}>
          Clear history
        </button>
        <button type="button" className="button button-ghost" onClick={onCancel} data-dialog-autofocus>
          Cancel
        </button>
      </div>
    </Dialog>,
    document.body,
  );
}

export function ActivityPage() {
  const { activity, clearLocalData } = useApp();
  const [filter, setFilter] = useState<Filter>("all");
  const [confirming, setConfirming] = useState(false);
  const shown = activity.filter((entry) => matches(entry, filter));
  const empty = activity.length === 0;

  const exportLog = () => saveJsonFile(buildActivityExport(activity), activityFileName());
  const clear = () => {
    clearLocalData("logs");
    setConfirming(false);
  };

  return (
    <section className="content-page activity-page">
      <header className="page-header">
        <div className="page-header-copy">
          <p className="eyebrow">Redacted local events</p>
          <h1>Activity</h1>
          <p>Connections, location requests, restores, retries, and errors stay on this computer.</p>
        </div>
        <div className="dialog-actions">
          <button type="button" className="button button-secondary" onClick={exportLog} disabled={empty}>
            <Download size={16} aria-hidden="true" />
            Export redacted log
          </button>
          <button type="button" className="button button-secondary" onClick={() => setConfirming(true)} disabled={empty}>
            <Trash2 size={16} aria-hidden="true" />
            Clear history
          </button>
        </div>
      </header>

      <div className="filter-tabs" role="group" aria-label="Filter activity">
        {FILTERS.map(({ id, label }) => {
          const count = activity.filter((entry) => matches(entry, id)).length;
          const active = id === filter;
          return (
            <button
              key={id}
              type="button"
              className={active ? "is-active" : undefined}
              aria-pressed={active}
              onClick={() => setFilter(id)}
            >
              {label}
              <span className="filter-count tabular">{count}</span>
            </button>
          );
        })}
      </div>

      {empty ? (
        <div className="empty-state glass-card">
          <span className="empty-state-icon" aria-hidden="true">
            <Clock3 size={30} />
          </span>
          <h2>No activity recorded</h2>
          <p>Device checks and simulation results will appear here.</p>
        </div>
      ) : shown.length === 0 ? (
        <div className="empty-state glass-card">
          <span className="empty-state-icon" aria-hidden="true">
            <Info size={28} />
          </span>
          <h2>No events in this filter</h2>
          <p>Choose another event type to continue.</p>
        </div>
      ) : (
        <section className="glass-card activity-list" aria-label="Activity log">
          {shown.map((entry) => (
            <ActivityItem key={entry.id} entry={entry} />
          ))}
        </section>
      )}

      {confirming ? <ClearConfirmation onConfirm={clear} onCancel={() => setConfirming(false)} /> : null}
    </section>
  );
}
