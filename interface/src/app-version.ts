// The version the interface shows (About, the update card): the application's own, from its
// configuration, or the one a release build sets for the whole application.
import { version } from "../../app-config/quorvane.conf.json";

const released: unknown = import.meta.env.VITE_QUORVANE_VERSION;

export const APP_VERSION: string = typeof released === "string" && released !== "" ? released : version;
