function pad2(value: number): string {
  return String(value).padStart(2, "0");
}

/** The running time of a simulation: "07:03" below an hour, "1h 5m" from one hour on. */
export function formatElapsed(startedAt: string | number | Date, now: number | Date = Date.now()): string {
  const start = new Date(startedAt).getTime();
  const end = now instanceof Date ? now.getTime() : now;
  const elapsed = Number.isFinite(start) ? Math.max(0, end - start) : 0;
  const seconds = Math.floor(elapsed / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  if (hours >= 1) return `${hours}h ${minutes % 60}m`;
  return `${pad2(minutes)}:${pad2(seconds % 60)}`;
}
