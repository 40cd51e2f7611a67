// The pages after the first, loaded as one script once the first page has painted.
export { ActivityPage } from "./activity-page";
export { DevicesPage } from "./devices-page";
export { FavoritesPage } from "./favorites-page";
export { SettingsPage } from "./settings-page";
