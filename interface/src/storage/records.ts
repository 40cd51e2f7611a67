import type { Location } from "../device/types";

export interface FavoriteLocation extends Location {
  id: string;
  createdAt: string;
}

export interface RecentLocation extends Location {
  id: string;
  usedAt: string;
}

export type ActivityLevel = "info" | "success" | "warning" | "error";

export interface ActivityEntry {
  level: ActivityLevel;
  title: string;
  detail: string;
  id: string;
  timestamp: string;
}

// A type literal, so that it also fits where a location with extra fields is expected.
export type SavedLocation = {
  latitude: number;
  longitude: number;
  label: string;
};

export type Theme = "light" | "dark";
export type MapProviderPreference = "automatic" | "primary" | "fallback";
