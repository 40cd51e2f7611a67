import { formatCoordinates } from "../device/coordinates";
import type { FavoriteLocation } from "../storage/records";

export type FavoriteSort = "recent" | "name";

export function normalizeFavoriteSort(value: string): FavoriteSort {
  return value === "name" ? "name" : "recent";
}

/**
 * The favourites the library shows: those whose label or six-decimal coordinates contain the search text
 * (trimmed, any letter case), sorted by name or newest first. The list itself is not changed.
 */
export function filterFavorites(list: readonly FavoriteLocation[], search: string, sort: FavoriteSort): FavoriteLocation[] {
  const query = search.trim().toLowerCase();
  const kept = query
    ? list.filter(
        (favorite) =>
          String(favorite.label).toLowerCase().includes(query) || formatCoordinates(favorite, 6).includes(query),
      )
    : [...list];
  if (sort === "name") return kept.sort((a, b) => String(a.label).localeCompare(String(b.label)));
  return kept.sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
}
