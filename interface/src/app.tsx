import { MotionConfig } from "motion/react";
import { StrictMode } from "react";
import { AppLayout } from "./frame/app-layout";
import { AppProvider } from "./store/app-provider";
import type { AppStore } from "./store/app-store";

/** The whole interface; `store` lets tests supply one wired to fakes. */
export function App({ store }: { store?: AppStore }) {
  return (
    <StrictMode>
      <MotionConfig reducedMotion="user">
        <AppProvider store={store}>
          <AppLayout />
        </AppProvider>
      </MotionConfig>
    </StrictMode>
  );
}
