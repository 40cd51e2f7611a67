import { domMax, LazyMotion, MotionConfig } from "motion/react";
import { StrictMode } from "react";
import { AppLayout } from "./frame/app-layout";
import { AppProvider } from "./store/app-provider";
import type { AppStore } from "./store/app-store";
import { UpdateProvider } from "./update/update-provider";
import type { UpdateStore } from "./update/update-store";

/** The whole interface; `store` and `updateStore` let tests supply stores wired to fakes. */
export function App({ store, updateStore }: { store?: AppStore; updateStore?: UpdateStore }) {
  // Every animation feature comes with the entry script. Loaded later, they left an element that began
  // to leave before they arrived on the page for good (a guide step, a page switched from at start);
  // the layout features alone arriving late do the same, as they take part in an element's exit.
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
