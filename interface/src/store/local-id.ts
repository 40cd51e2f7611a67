/** Identifier of a stored favourite, recent or activity entry. */
export function newLocalId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") {
    try {
      return crypto.randomUUID();
    } catch {
      // Not a secure context: fall through to the time-based identifier.
    }
  }
  return `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

/** The current UTC time, ISO 8601 with milliseconds and "Z", which sorts correctly as text. */
export function timestamp(): string {
  return new Date().toISOString();
}
