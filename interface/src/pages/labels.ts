// Texts the pages show for the device view's values and for stored times.

const STATE_LABELS: Readonly<Record<string, string>> = {
  notPaired: "Not paired",
  notRequired: "Not required",
};

/** "notMounted" reads Not Mounted, "unlocked" Unlocked; two values have wording of their own. */
export function formatStateLabel(value: string): string {
  const fixed = STATE_LABELS[value];
  if (fixed) return fixed;
  const spaced = value.replace(/([a-z])([A-Z])/g, "$1 $2");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

const CONNECTION_LABELS: Readonly<Record<string, string>> = {
  usb: "USB connected",
  network: "Network connection",
  disconnected: "Disconnected",
};

export function connectionLabel(state: string): string {
  return CONNECTION_LABELS[state] ?? formatStateLabel(state);
}

// Made at the first use: creating a date formatter loads the locale's data, 15 to 30 ms that the
// start of the page does not need.
let localTime: Intl.DateTimeFormat | null = null;

/** A stored UTC time stamp in the user's locale (medium date, short time); the text itself if unreadable. */
export function formatLocalTime(stamp: string): string {
  const time = new Date(stamp);
  if (Number.isNaN(time.getTime())) return stamp;
  localTime ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return localTime.format(time);
}
