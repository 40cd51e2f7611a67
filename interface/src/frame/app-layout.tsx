import { AnimatePresence, m } from "motion/react";
import { useState } from "react";
import { ConnectionGuide } from "../dialogs/connection-guide";
import { QuitGuard } from "../dialogs/quit-guard";
import { useApp } from "../store/app-provider";
import { ActiveBanner } from "./active-banner";
import { MOTION_PRESETS } from "./motion";
import { PageSettledContext } from "./page-settled";
import { PAGE_COMPONENTS } from "./nav-items";
import { Sidebar } from "./sidebar";
import { TopBar } from "./top-bar";

const PAGE_ENTERED = { opacity: 1, y: 0 };

function PageStage() {
  const { view } = useApp();
  const Page = PAGE_COMPONENTS[view];
  // The first page is there at the first paint, settled; a page switched to settles when its
  // entrance ends.
  const [settledView, setSettledView] = useState(view);
  return (
    <AnimatePresence mode="wait" initial={false}>
      <m.div
        key={view}
        className="page-stage"
        initial={{ opacity: 0, y: 8 }}
        animate={PAGE_ENTERED}
        exit={{ opacity: 0, y: -5 }}
        transition={MOTION_PRESETS.standard}
        onAnimationComplete={(definition) => {
          if (definition === PAGE_ENTERED) setSettledView(view);
        }}
      >
        <PageSettledContext.Provider value={settledView === view}>
          <Page />
        </PageSettledContext.Provider>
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
      {/* Open at start, the guide is drawn in its final state with the first frame: its entrance would
          wait for the main thread, which the map's start-up can hold for seconds on software OpenGL. */}
      <AnimatePresence initial={false}>{onboardingOpen ? <ConnectionGuide key="guide" /> : null}</AnimatePresence>
    </div>
  );
}
