import { LazyMotion, MotionConfig } from "motion/react";
import { StrictMode } from "react";
import { AppLayout } from "./frame/app-layout";
import motionFeatures from "./frame/motion-features";
import { AppProvider } from "./store/app-provider";
import type { AppStore } from "./store/app-store";
import { UpdateProvider } from "./update/update-provider";
import type { UpdateStore } from "./update/update-store";

// The animation features come with the entry script. Loaded after the first paint, they left every
// element that was to leave before they arrived on the page for good: the connection guide kept its
// first step under the next when the first device check answered before them.
/** The whole interface; `store` and `updateStore` let tests supply stores wired to fakes. */
export function App({ store, updateStore }: { store?: AppStore; updateStore?: UpdateStore }) {
  return (
    <StrictMode>
      <LazyMotion features={motionFeatures}>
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
