import { LazyMotion, MotionConfig, domMax } from "motion/react";
import { StrictMode } from "react";
import { AppLayout } from "./frame/app-layout";
import { AppProvider } from "./store/app-provider";
import type { AppStore } from "./store/app-store";
import { UpdateProvider } from "./update/update-provider";
import type { UpdateStore } from "./update/update-store";

/** The whole interface; `store` and `updateStore` let tests supply stores wired to fakes. */
export function App({ store, updateStore }: { store?: AppStore; updateStore?: UpdateStore }) {
  // The animation features the interface uses (enter, exit and layout animations), given at once.
  // Loaded after the first paint, they left every element that began to leave before they arrived
  // on the page for good: the connection guide kept its first step under the next when the first
  // device check answered before them.
  return (
    <StrictMode>
      <LazyMotion features={domMax}>
        <MotionConfig reducedMotion="user">
          <AppProvider store={store}>
            <UpdateProvider store={updateStore}>
              <AppLayout />
            </UpdateProvider>
          </AppProvider>
        </MotionConfig>
      </LazyMotion>
    </StrictMode>
  );
}
