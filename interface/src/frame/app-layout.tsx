import { AnimatePresence, m } from "motion/react";
import { ConnectionGuide } from "../dialogs/connection-guide";
import { QuitGuard } from "../dialogs/quit-guard";
import { useApp } from "../store/app-provider";
import { ActiveBanner } from "./active-banner";
import { MOTION_PRESETS } from "./motion";
import { PAGE_COMPONENTS } from "./nav-items";
import { Sidebar } from "./sidebar";
import { TopBar } from "./top-bar";

function PageStage() {
  const { view } = useApp();
  const Page = PAGE_COMPONENTS[view];
  return (
    // The first page is there at the first paint; later page changes animate.
    <AnimatePresence mode="wait" initial={false}>
      <m.div
        key={view}
        className="page-stage"
        initial={{ opacity: 0, y: 8 }}
        animate={{ opacity: 1, y: 0 }}
        exit={{ opacity: 0, y: -5 }}
        transition={MOTION_PRESETS.standard}
      >
        <Page />
      </m.div>
    </AnimatePresence>
  );
}

export function AppLayout() {
  const { deviceState, onboardingOpen } = useApp();
  return (
    <div className="app-frame">
      <a className="skip-link" href="#main-content">
        Skip to content
      </a>
      <div className="grid-backdrop" aria-hidden="true" />
      <Sidebar />
      <section className="app-workspace">
        <TopBar />
        <AnimatePresence>{deviceState.simulation.active ? <ActiveBanner key="banner" /> : null}</AnimatePresence>
        <main id="main-content" className="main-content" tabIndex={-1}>
          <PageStage />
        </main>
      </section>
      <QuitGuard />
      <AnimatePresence>{onboardingOpen ? <ConnectionGuide key="guide" /> : null}</AnimatePresence>
    </div>
  );
}
