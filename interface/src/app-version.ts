// The version the interface shows (About, the update card): the application's own, from its configuration.
import { version } from "../../app-config/quorvane.conf.json";

export const APP_VERSION: string = version;
