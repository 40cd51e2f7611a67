export interface Coordinates {
  latitude: number;
  longitude: number;
}

export function formatCoordinates(location: Coordinates, decimals = 5): string {
  return `${location.latitude.toFixed(decimals)}, ${location.longitude.toFixed(decimals)}`;
}

/** Null when valid, else the first problem. The texts use the minus sign U+2212. */
export function validateCoordinates(location: Coordinates): string | null {
  const { latitude, longitude } = location;
  if (typeof latitude !== "number" || typeof longitude !== "number") {
    return "Enter numeric latitude and longitude values.";
  }
  if (!Number.isFinite(latitude) || !Number.isFinite(longitude)) {
    return "Enter numeric latitude and longitude values.";
  }
  if (latitude < -90 || latitude > 90) return "Latitude must be between \u221290 and 90.";
  if (longitude < -180 || longitude > 180) return "Longitude must be between \u2212180 and 180.";
  return null;
}

const NUMBER = String.raw`-?\d+(?:\.\d+)?`;
const PAIR = new RegExp(String.raw`^\s*(${NUMBER})\s*(?:[,;]|\s)\s*(${NUMBER})\s*$`);

export function parseCoordinatePair(text: string): Coordinates | null {
  const cleaned = text.trim().replace(/[()]/g, "");
  const match = PAIR.exec(cleaned);
  if (!match) return null;
  const location = { latitude: Number(match[1]), longitude: Number(match[2]) };
  return validateCoordinates(location) === null ? location : null;
}

function toNumber(text: string): number {
  return text.trim() === "" ? Number.NaN : Number(text);
}

/** Converts the two fields as typed; callers validate the result. */
export function parseCoordinateInputs(latitudeText: string, longitudeText: string): Coordinates {
  return { latitude: toNumber(latitudeText), longitude: toNumber(longitudeText) };
}
