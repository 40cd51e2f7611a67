import { useSyncExternalStore } from "react";
import type { ExternalStore } from "./external-store";

/** The store's current state; the component renders again whenever it changes. */
export function useStoreState<S>(store: ExternalStore<S>): S {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
