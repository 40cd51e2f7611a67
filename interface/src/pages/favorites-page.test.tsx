import { screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { FavoriteLocation } from "../storage/records";
import { STORAGE_KEYS } from "../storage/local-store";
import { renderApp } from "../test/render-app";

const STORED: FavoriteLocation[] = [
  { label: "Berlin", latitude: 52.52, longitude: 13.405, id: "f-berlin", createdAt: "2024-05-02T10:00:00.000Z" },
  { label: "apple", latitude: 41.3874, longitude: 2.1686, id: "f-apple", createdAt: "2024-05-01T10:00:00.000Z" },
];

async function openFavorites(favorites: FavoriteLocation[] = STORED) {
  if (favorites.length) localStorage.setItem(STORAGE_KEYS.favorites, JSON.stringify(favorites));
  localStorage.setItem(
    STORAGE_KEYS.selectedLocation,
    JSON.stringify({ latitude: 48.8583701, longitude: 2.2944813, label: "Eiffel Tower" }),
  );
  const app = await renderApp();
  await app.user.click(
    within(screen.getByRole("navigation", { name: "Primary navigation" })).getByRole("button", { name: "Favorites" }),
  );
  await screen.findByRole("heading", { level: 1, name: "Favorites" });
  return app;
}

const cardTitles = () =>
  [...document.querySelectorAll(".location-card h3")].map((heading) => heading.textContent ?? "");
const stored = (): FavoriteLocation[] => JSON.parse(localStorage.getItem(STORAGE_KEYS.favorites) ?? "[]");

describe("Favorites library", () => {
  it("shows each favourite with six-decimal coordinates, newest first", async () => {
    await openFavorites();
    expect(cardTitles()).toEqual(["Berlin", "apple"]);
    expect(screen.getByText("41.387400, 2.168600")).toBeInTheDocument();
  });

  it("searches labels and coordinates and sorts by name", async () => {
    const { user } = await openFavorites();
    const search = screen.getByRole("searchbox", { name: "Search favorites" });
    await user.type(search, "41.3874");
    expect(cardTitles()).toEqual(["apple"]);
    await user.clear(search);
    await user.type(search, "41.3874, 2.1686");
    expect(screen.getByText("No matching favorites")).toBeInTheDocument();
    expect(screen.getByText("Try a different name or coordinate.")).toBeInTheDocument();
    await user.clear(search);
    await user.selectOptions(screen.getByRole("combobox", { name: "Sort favorites" }), "name");
    expect(cardTitles()).toEqual(["apple", "Berlin"]);
  });

  it("Select on map makes the favourite the target and opens the map", async () => {
    const { store, user } = await openFavorites();
    const card = screen.getByRole("heading", { name: "apple" }).closest("article")!;
    await user.click(within(card).getByRole("button", { name: "Select on map" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Choose location" })).toBeInTheDocument();
    expect(store.getSnapshot().target).toMatchObject({ label: "apple", latitude: 41.3874, longitude: 2.1686 });
  });

  it("removes a favourite at once", async () => {
    const { user } = await openFavorites();
    await user.click(screen.getByRole("button", { name: "Remove Berlin from favorites" }));
    expect(cardTitles()).toEqual(["apple"]);
    expect(stored().map((entry) => entry.id)).toEqual(["f-apple"]);
  });

  it("an empty library offers to add the selected location or open the map", async () => {
    const { user } = await openFavorites([]);
    expect(screen.getByText("No favorites yet")).toBeInTheDocument();
    expect(screen.getByText("Add the current map pin or import a coordinate pair.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Add selected location" }));
    expect(screen.getByRole("form", { name: "Create favorite" })).toBeInTheDocument();
    // The editor is open and the library is still empty: the list area says nothing matches.
    expect(screen.getByText("No matching favorites")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    const empty = screen.getByText("No favorites yet").closest<HTMLElement>(".empty-state")!;
    await user.click(within(empty).getByRole("button", { name: "Open map" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Choose location" })).toBeInTheDocument();
  });
});

describe("favourite editor", () => {
  it("opens for a new favourite with the target's label and seven-decimal coordinates", async () => {
    const { user } = await openFavorites();
    await user.click(screen.getByRole("button", { name: "Add favorite" }));
    const form = screen.getByRole("form", { name: "Create favorite" });
    expect(within(form).getByRole("heading", { name: "Save a location" })).toBeInTheDocument();
    expect(within(form).getByText("Import coordinates")).toBeInTheDocument();
    const name = within(form).getByRole("textbox", { name: "Name" });
    expect(name).toHaveValue("Eiffel Tower");
    expect(name).toHaveFocus();
    expect(name).toHaveAttribute("maxLength", "180");
    expect(within(form).getByRole("textbox", { name: "Coordinates" })).toHaveValue("48.8583701, 2.2944813");
  });

  it("saves a new favourite from typed coordinates with the trimmed name", async () => {
    const { user } = await openFavorites();
    await user.click(screen.getByRole("button", { name: "Add favorite" }));
    const form = screen.getByRole("form", { name: "Create favorite" });
    await user.clear(within(form).getByRole("textbox", { name: "Name" }));
    await user.type(within(form).getByRole("textbox", { name: "Name" }), "  Harbour  ");
    await user.clear(within(form).getByRole("textbox", { name: "Coordinates" }));
    await user.type(within(form).getByRole("textbox", { name: "Coordinates" }), "(41.3750; 2.1900)");
    await user.click(within(form).getByRole("button", { name: "Save favorite" }));
    expect(screen.queryByRole("form")).toBeNull();
    expect(cardTitles()[0]).toBe("Harbour");
    expect(stored()[0]).toMatchObject({ label: "Harbour", latitude: 41.375, longitude: 2.19 });
  });

  it.each([
    ["a blank name", "   ", "41.3874, 2.1686", "Enter a name for this favorite."],
    ["unreadable coordinates", "Somewhere", "41.3874", "Enter latitude and longitude, for example 41.3874, 2.1686."],
    ["coordinates out of range", "Somewhere", "91, 0", "Enter latitude and longitude, for example 41.3874, 2.1686."],
  ])("%s keeps the editor open with an error", async (_name, name, coordinates, error) => {
    const { user } = await openFavorites();
    await user.click(screen.getByRole("button", { name: "Add favorite" }));
    const form = screen.getByRole("form", { name: "Create favorite" });
    await user.clear(within(form).getByRole("textbox", { name: "Name" }));
    await user.type(within(form).getByRole("textbox", { name: "Name" }), name);
    await user.clear(within(form).getByRole("textbox", { name: "Coordinates" }));
    await user.type(within(form).getByRole("textbox", { name: "Coordinates" }), coordinates);
    await user.click(within(form).getByRole("button", { name: "Save favorite" }));
    expect(within(form).getByRole("alert")).toHaveTextContent(error);
    expect(stored()).toHaveLength(2);
  });

  it("saving at the coordinates of a favourite renames it instead of adding one", async () => {
    const { user } = await openFavorites();
    await user.click(screen.getByRole("button", { name: "Add favorite" }));
    const form = screen.getByRole("form", { name: "Create favorite" });
    await user.clear(within(form).getByRole("textbox", { name: "Name" }));
    await user.type(within(form).getByRole("textbox", { name: "Name" }), "Barcelona");
    await user.clear(within(form).getByRole("textbox", { name: "Coordinates" }));
    await user.type(within(form).getByRole("textbox", { name: "Coordinates" }), "41.3874, 2.1686");
    await user.click(within(form).getByRole("button", { name: "Save favorite" }));
    expect(cardTitles()).toEqual(["Berlin", "Barcelona"]);
    expect(stored().find((entry) => entry.id === "f-apple")?.label).toBe("Barcelona");
  });

  it("renames a favourite with its coordinates locked", async () => {
    const { user } = await openFavorites();
    await user.click(screen.getByRole("button", { name: "Edit apple" }));
    const form = screen.getByRole("form", { name: "Edit favorite" });
    expect(within(form).getByRole("heading", { name: "Rename favorite" })).toBeInTheDocument();
    expect(within(form).getByRole("textbox", { name: "Coordinates" })).toBeDisabled();
    expect(within(form).getByRole("textbox", { name: "Coordinates" })).toHaveValue("41.3874000, 2.1686000");
    const name = within(form).getByRole("textbox", { name: "Name" });
    expect(name).toHaveValue("apple");
    await user.clear(name);
    await user.type(name, "Apple Store");
    await user.click(within(form).getByRole("button", { name: "Save name" }));
    expect(screen.queryByRole("form")).toBeNull();
    expect(stored().find((entry) => entry.id === "f-apple")?.label).toBe("Apple Store");
  });

  it("closes without saving", async () => {
    const { user } = await openFavorites();
    await user.click(screen.getByRole("button", { name: "Edit apple" }));
    await user.type(screen.getByRole("textbox", { name: "Name" }), " changed");
    await user.click(screen.getByRole("button", { name: "Close favorite editor" }));
    expect(screen.queryByRole("form")).toBeNull();
    expect(cardTitles()).toEqual(["Berlin", "apple"]);
  });

  it("leaving the page drops the search, the sort and the editor", async () => {
    const { user } = await openFavorites();
    await user.type(screen.getByRole("searchbox", { name: "Search favorites" }), "ber");
    await user.selectOptions(screen.getByRole("combobox", { name: "Sort favorites" }), "name");
    await user.click(screen.getByRole("button", { name: "Add favorite" }));
    const nav = screen.getByRole("navigation", { name: "Primary navigation" });
    await user.click(within(nav).getByRole("button", { name: "Settings" }));
    await screen.findByRole("heading", { level: 1, name: "Settings" });
    await user.click(within(nav).getByRole("button", { name: "Favorites" }));
    await screen.findByRole("heading", { level: 1, name: "Favorites" });
    expect(screen.getByRole("searchbox", { name: "Search favorites" })).toHaveValue("");
    expect(screen.getByRole("combobox", { name: "Sort favorites" })).toHaveValue("recent");
    expect(screen.queryByRole("form")).toBeNull();
  });
});
