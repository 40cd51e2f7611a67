import { createContext, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { deviceClient } from "../device/device-client";
import { getShell } from "../device/shell-bridge";
import { localStore } from "../storage/local-store";
import { AppStore, type AppContextValue } from "./app-store";
import { documentVisibility } from "./page-visibility";
import { useStoreState } from "./use-store-state";

const AppContext = createContext<AppContextValue | null>(null);
const AppStoreContext = createContext<AppStore | null>(null);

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
  const state = useStoreState(appStore);
  const value = useMemo<AppContextValue>(() => ({ ...state, ...appStore.actions }), [state, appStore]);
  return (
    <AppStoreContext.Provider value={appStore}>
      <AppContext.Provider value={value}>{children}</AppContext.Provider>
    </AppStoreContext.Provider>
  );
}

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp must be used within AppProvider");
  return value;
}

/** The store itself, for code that must read the state at the moment of an event, not as last rendered. */
export function useAppStore(): AppStore {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error("useAppStore must be used within AppProvider");
  return store;
}
