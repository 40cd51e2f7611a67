/** Texts that stand for an identity the backend has not read yet (compared trimmed and lower-cased). */
export const PLACEHOLDER_IDENTITY_VALUES: readonly string[] = ["", "unknown", "connected iphone", "iphone"];
