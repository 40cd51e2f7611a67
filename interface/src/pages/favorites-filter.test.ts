import { describe, expect, it } from "vitest";
import type { FavoriteLocation } from "../storage/records";
import { filterFavorites, normalizeFavoriteSort } from "./favorites-filter";

function favorite(label: string, latitude: number, longitude: number, createdAt: string): FavoriteLocation {
  return { label, latitude, longitude, id: label, createdAt };
}

const LIST = [
  favorite("Berlin", 52.52, 13.405, "2024-05-02T10:00:00.000Z"),
  favorite("apple", 41.3874, 2.1686, "2024-05-01T10:00:00.000Z"),
  favorite("Cafe", -33.8688, 151.2093, "2024-05-03T10:00:00.000Z"),
];

describe("filterFavorites", () => {
  it.each<[string, string, "recent" | "name", string[]]>([
    ["no search, newest first", "", "recent", ["Cafe", "Berlin", "apple"]],
    ["a search of blanks shows everything", "   ", "recent", ["Cafe", "Berlin", "apple"]],
    ["by name, whatever the letter case", "", "name", ["apple", "Berlin", "Cafe"]],
    ["a label, any case", "BER", "recent", ["Berlin"]],
    ["a latitude as written with six decimals", "41.3874", "recent", ["apple"]],
    ["trailing zeros of the six decimals", "41.387400", "recent", ["apple"]],
    ["a pair as typed does not match the six-decimal text", "41.3874, 2.1686", "recent", []],
    ["a negative coordinate", "-33.86", "name", ["Cafe"]],
    ["nothing matches", "zzz", "name", []],
  ])("%s", (_name, search, sort, labels) => {
    expect(filterFavorites(LIST, search, sort).map((entry) => entry.label)).toEqual(labels);
  });

  it("leaves the given list as it was", () => {
    const copy = [...LIST];
    filterFavorites(LIST, "", "name");
    expect(LIST).toEqual(copy);
  });
});

describe("normalizeFavoriteSort", () => {
  it.each([
    ["name", "name"],
    ["recent", "recent"],
    ["Name", "recent"],
    ["", "recent"],
  ])("%s gives %s", (value, sort) => {
    expect(normalizeFavoriteSort(value)).toBe(sort);
  });
});
