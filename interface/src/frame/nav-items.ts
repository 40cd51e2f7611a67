import { Clock3, Heart, Map, Settings, Smartphone, type LucideIcon } from "lucide-react";
import type { ComponentType } from "react";
import { ActivityPage } from "../pages/activity-page";
import { DevicesPage } from "../pages/devices-page";
import { FavoritesPage } from "../pages/favorites-page";
import { MapPage } from "../pages/map-page";
import { SettingsPage } from "../pages/settings-page";
import type { View } from "../store/app-store";

export const NAV_ITEMS: readonly { id: View; label: string; icon: LucideIcon }[] = [
  { id: "map", label: "Map", icon: Map },
  { id: "devices", label: "Devices", icon: Smartphone },
  { id: "favorites", label: "Favorites", icon: Heart },
  { id: "activity", label: "Activity", icon: Clock3 },
  { id: "settings", label: "Settings", icon: Settings },
];

export const PAGE_COMPONENTS: Readonly<Record<View, ComponentType>> = {
  map: MapPage,
  devices: DevicesPage,
  favorites: FavoritesPage,
  activity: ActivityPage,
  settings: SettingsPage,
};
