// Favourites and recents as plain functions of the lists; the store persists what they return.
import type { Location } from "../device/types";
import { MAX_LABEL_LENGTH, MAX_RECENTS } from "../storage/local-store";
import type { FavoriteLocation, RecentLocation } from "../storage/records";

export function samePlace(a: { latitude: number; longitude: number }, b: { latitude: number; longitude: number }) {
  return a.latitude === b.latitude && a.longitude === b.longitude;
}

function cleanLabel(label: unknown): string {
  return typeof label === "string" ? label.trim().slice(0, MAX_LABEL_LENGTH) : "";
}

export function addFavorite(list: FavoriteLocation[], target: Location, id: string, now: string): FavoriteLocation[] {
  if (list.some((favorite) => samePlace(favorite, target))) return list;
  return [{ ...target, id, createdAt: now }, ...list];
}

export function saveFavorite(list: FavoriteLocation[], location: Location, id: string, now: string): FavoriteLocation[] {
  const label = cleanLabel(location.label) || "Saved location";
  if (list.some((favorite) => samePlace(favorite, location))) {
    return list.map((favorite) => (samePlace(favorite, location) ? { ...favorite, label } : favorite));
  }
  return [{ ...location, label, id, createdAt: now }, ...list];
}

export function renameFavorite(list: FavoriteLocation[], id: string, label: string): FavoriteLocation[] {
  const cleaned = cleanLabel(label);
  if (!cleaned) return list;
  return list.map((favorite) => (favorite.id === id ? { ...favorite, label: cleaned } : favorite));
}

export function removeFavorite(list: FavoriteLocation[], id: string): FavoriteLocation[] {
  return list.filter((favorite) => favorite.id !== id);
}

export function addRecent(list: RecentLocation[], target: Location, id: string, now: string): RecentLocation[] {
  const others = list.filter((recent) => !samePlace(recent, target));
  return [{ ...target, id, usedAt: now }, ...others].slice(0, MAX_RECENTS);
}
