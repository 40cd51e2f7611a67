import { createContext, useContext, useLayoutEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { deviceClient } from "../device/device-client";
import { getShell } from "../device/shell-bridge";
import { localStore } from "../storage/local-store";
import { AppStore, type AppContextValue } from "./app-store";
import { documentVisibility } from "./page-visibility";

const AppContext = createContext<AppContextValue | null>(null);

export function createAppStore(): AppStore {
  return new AppStore({
    client: deviceClient,
    shell: getShell(),
    storage: localStore,
    visibility: documentVisibility,
    root: document.documentElement,
  });
}

/** Holds the interface's state for the whole page; `store` lets tests supply one with fakes. */
export function AppProvider({ children, store }: { children: ReactNode; store?: AppStore }) {
  const [appStore] = useState(() => store ?? createAppStore());
  useLayoutEffect(() => {
    appStore.start();
    return () => appStore.stop();
  }, [appStore]);
  const state = useSyncExternalStore(appStore.subscribe, appStore.getSnapshot);
  const value = useMemo<AppContextValue>(() => ({ ...state, ...appStore.actions }), [state, appStore]);
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp must be used within AppProvider");
  return value;
}
