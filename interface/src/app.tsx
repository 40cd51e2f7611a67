import { domAnimation, LazyMotion, MotionConfig } from "motion/react";
import { StrictMode } from "react";
import { AppLayout } from "./frame/app-layout";
import { AppProvider } from "./store/app-provider";
import type { AppStore } from "./store/app-store";
import { UpdateProvider } from "./update/update-provider";
import type { UpdateStore } from "./update/update-store";

// Enter and exit animations come with the entry script: loaded later, they left an element that began
// to leave before they arrived on the page for good (a guide step, a page switched from at start).
// Layout animations, which only smooth a change of size, arrive after the first paint; the inner
// provider's renderer serves every element from the start.
const loadLayoutFeatures = () => import("./frame/motion-features").then((module) => module.default);

/** The whole interface; `store` and `updateStore` let tests supply stores wired to fakes. */
export function App({ store, updateStore }: { store?: AppStore; updateStore?: UpdateStore }) {
  return (
    <StrictMode>
      <LazyMotion features={loadLayoutFeatures}>
        <LazyMotion features={domAnimation}>
          <MotionConfig reducedMotion="user">
            <AppProvider store={store}>
              <UpdateProvider store={updateStore}>
                <AppLayout />
              </UpdateProvider>
            </AppProvider>
          </MotionConfig>
        </LazyMotion>
      </LazyMotion>
    </StrictMode>
  );
}
