import { LazyMotion, MotionConfig } from "motion/react";
import { StrictMode } from "react";
import { AppLayout } from "./frame/app-layout";
import { AppProvider } from "./store/app-provider";
import type { AppStore } from "./store/app-store";
import { UpdateProvider } from "./update/update-provider";
import type { UpdateStore } from "./update/update-store";

// The animation features arrive after the first paint; until then elements show their first state.
const loadMotionFeatures = () => import("./frame/motion-features").then((module) => module.default);

/** The whole interface; `store` and `updateStore` let tests supply stores wired to fakes. */
export function App({ store, updateStore }: { store?: AppStore; updateStore?: UpdateStore }) {
  return (
    <StrictMode>
      <LazyMotion features={loadMotionFeatures}>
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
