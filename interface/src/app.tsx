import { LazyMotion, MotionConfig } from "motion/react";
import { StrictMode } from "react";
import { AppLayout } from "./frame/app-layout";
import { AppProvider } from "./store/app-provider";
import type { AppStore } from "./store/app-store";

// The animation features arrive after the first paint; until then elements show their first state.
const loadMotionFeatures = () => import("./frame/motion-features").then((module) => module.default);

/** The whole interface; `store` lets tests supply one wired to fakes. */
export function App({ store }: { store?: AppStore }) {
  return (
    <StrictMode>
      <LazyMotion features={loadMotionFeatures}>
        <MotionConfig reducedMotion="user">
          <AppProvider store={store}>
            <AppLayout />
          </AppProvider>
        </MotionConfig>
      </LazyMotion>
    </StrictMode>
  );
}
