import { Clock3, Heart, Map, Settings, Smartphone, type LucideIcon } from "lucide-react";
import { createElement, lazy, type ComponentType } from "react";
import { MapPage } from "../pages/map-page";
import type { View } from "../store/app-store";

export const NAV_ITEMS: readonly { id: View; label: string; icon: LucideIcon }[] = [
  { id: "map", label: "Map", icon: Map },
  { id: "devices", label: "Devices", icon: Smartphone },
  { id: "favorites", label: "Favorites", icon: Heart },
  { id: "activity", label: "Activity", icon: Clock3 },
  { id: "settings", label: "Settings", icon: Settings },
];

// A page whose script loads on demand, shown at once when it has loaded before.
export function onDemand(load: () => Promise<ComponentType>): { Page: ComponentType; preload: () => Promise<unknown> } {
  let loaded: ComponentType | null = null;
  let loading: Promise<ComponentType> | null = null;
  const preload = (): Promise<ComponentType> =>
    (loading ??= load().then(
      (Page) => (loaded = Page),
      (error: unknown) => {
        loading = null; // the next showing tries again
        throw error;
      },
    ));
  // React tries a page again once its script is there, and `loaded` is set before that.
  const Pending = lazy(() => preload().then((Page) => ({ default: Page })));
  const Page = () => createElement(loaded ?? Pending);
  return { Page, preload };
}

// The Map page is the first page and comes with the entry script; the others are not needed for the
// first paint and load after it (see preloadPages).
const laterPages = () => import("../pages/later-pages");
const ON_DEMAND = {
  devices: onDemand(() => laterPages().then((pages) => pages.DevicesPage)),
  favorites: onDemand(() => laterPages().then((pages) => pages.FavoritesPage)),
  activity: onDemand(() => laterPages().then((pages) => pages.ActivityPage)),
  settings: onDemand(() => laterPages().then((pages) => pages.SettingsPage)),
};

export const PAGE_COMPONENTS: Readonly<Record<View, ComponentType>> = {
  map: MapPage,
  devices: ON_DEMAND.devices.Page,
  favorites: ON_DEMAND.favorites.Page,
  activity: ON_DEMAND.activity.Page,
  settings: ON_DEMAND.settings.Page,
};

/** Loads the scripts of the pages after the first, so that switching to one finds it ready. */
export function preloadPages(): Promise<unknown> {
  return Promise.allSettled(Object.values(ON_DEMAND).map(({ preload }) => preload()));
}
