import { createContext, useContext, useState, type ReactNode } from "react";
import { getShell } from "../device/shell-bridge";
import { useStoreState } from "../store/use-store-state";
import { UpdateStore, type UpdateState } from "./update-store";

const UpdateContext = createContext<UpdateStore | null>(null);

/** Holds the page's one update store; `store` lets tests supply one wired to fakes. */
export function UpdateProvider({ children, store }: { children: ReactNode; store?: UpdateStore }) {
  const [updateStore] = useState(() => store ?? new UpdateStore(getShell));
  return <UpdateContext.Provider value={updateStore}>{children}</UpdateContext.Provider>;
}

export function useUpdateStore(): UpdateStore {
  const store = useContext(UpdateContext);
  if (!store) throw new Error("useUpdateStore must be used within UpdateProvider");
  return store;
}

export function useUpdateState(): UpdateState {
  return useStoreState(useUpdateStore());
}
