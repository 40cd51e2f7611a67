// How a status from the backend (event, poll or command result) enters the store's status.
import type { ActiveSimulation, DeviceInfo, StoreStatus } from "../device/types";

const PLACEHOLDERS = {
  name: ["connected iphone", "iphone", "unknown"],
  model: ["connected iphone", "iphone", "unknown"],
  productType: ["unknown"],
  iosVersion: ["unknown"],
} as const;

type IdentityField = keyof typeof PLACEHOLDERS;

export function isPlaceholderValue(field: IdentityField, value: string | null | undefined): boolean {
  const normalised = (value ?? "").trim().toLowerCase();
  return normalised === "" || (PLACEHOLDERS[field] as readonly string[]).includes(normalised);
}

function sameDevice(previous: DeviceInfo, next: DeviceInfo): boolean {
  if (previous.id === next.id) return true;
  return Boolean(previous.maskedUdid) && previous.maskedUdid === next.maskedUdid;
}

/** Keeps a known identity while the backend re-reads the same phone and reports placeholders. */
export function mergeDeviceIdentity(previous: DeviceInfo | null, next: DeviceInfo | null): DeviceInfo | null {
  if (!previous || !next || !sameDevice(previous, next)) return next;
  const merged = { ...next };
  for (const field of Object.keys(PLACEHOLDERS) as IdentityField[]) {
    if (isPlaceholderValue(field, next[field]) && !isPlaceholderValue(field, previous[field])) {
      merged[field] = previous[field];
    }
  }
  return merged;
}

/** Whether two values of plain data (a status as the backend sends it) hold the same fields and values. */
export function sameData(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left).filter((key) => left[key] !== undefined);
  if (keys.length !== Object.keys(right).filter((key) => right[key] !== undefined).length) return false;
  return keys.every((key) => Object.hasOwn(right, key) && sameData(left[key], right[key]));
}

/** Whether two statuses say the same; the backend gives the device a new `id` at every check. */
export function sameStatus(a: StoreStatus, b: StoreStatus): boolean {
  const withoutId = (s: StoreStatus) => (s.device ? { ...s, device: { ...s.device, id: "" } } : s);
  return sameData(withoutId(a), withoutId(b));
}

/** Whether two time stamps fall in the same minute, the precision at which the page shows them. */
export function sameMinute(a: string | null, b: string): boolean {
  return a !== null && a.slice(0, 16) === b.slice(0, 16);
}

/**
 * The running simulation of a new status, keeping the previous one's route and centre where they hold
 * the same data: a running simulation reports every second, mostly a moved position, and what draws
 * the route then sees by identity that it has not changed.
 */
export function shareSimulation(
  previous: ActiveSimulation | null,
  next: ActiveSimulation | null,
): ActiveSimulation | null {
  if (!previous || !next) return next;
  const route = sameData(previous.route, next.route) ? previous.route : next.route;
  const center = sameData(previous.center, next.center) ? previous.center : next.center;
  return route === next.route && center === next.center ? next : { ...next, route, center };
}

/**
 * The new store status. Only the result of a stop or connection reset that is not an error may clear a
 * restore requirement the store already shows: a simulated location may still be on the phone until then.
 */
export function mergeStatus(previous: StoreStatus, next: StoreStatus, fromStopOrReset = false): StoreStatus {
  const keepRestore =
    previous.restoreRequired && !next.restoreRequired && (!fromStopOrReset || next.phase === "error");
  const device = next.device ? next.device : next.phase === "noDevice" ? null : previous.device;
  return {
    ...next,
    device: mergeDeviceIdentity(previous.device, device),
    simulation: keepRestore && !next.simulation ? previous.simulation : shareSimulation(previous.simulation, next.simulation),
    restoreRequired: keepRestore ? true : next.restoreRequired,
  };
}
