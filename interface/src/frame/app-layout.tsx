import { AnimatePresence, m } from "motion/react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { ConnectionGuide } from "../dialogs/connection-guide";
import { QuitGuard } from "../dialogs/quit-guard";
import { useApp } from "../store/app-provider";
import { ActiveBanner } from "./active-banner";
import { MOTION_PRESETS } from "./motion";
import { OverlaySlotContext } from "./overlay-slot";
import { PageSettledContext } from "./page-settled";
import { PAGE_COMPONENTS } from "./nav-items";
import { Sidebar } from "./sidebar";
import { TopBar } from "./top-bar";

const PAGE_ENTERED = { opacity: 1, y: 0 };

/**
 * How long a page switch may wait for the new page before it is shown without the old page's exit.
 * The presence container's wait mode can keep the old page for good when the page changes again
 * near the end of an exit (a known fault of the animation library); an exit takes 0.22 s, seconds
 * on a loaded machine without a GPU.
 */
export const PAGE_SWITCH_RECOVERY_MS = 3_000;

/** Notes in `shown`, as it mounts, that the page it holds is on stage. */
function OnStage({ view, shown, children }: { view: string; shown: { current: string }; children: ReactNode }) {
  useLayoutEffect(() => {
    shown.current = view;
  }, [view, shown]);
  return children;
}

function PageStage() {
  const { view } = useApp();
  const Page = PAGE_COMPONENTS[view];
  // The first page is there at the first paint, settled; a page switched to settles when its
  // entrance ends.
  const [settledView, setSettledView] = useState(view);
  // A new presence container, made when a switch is stuck, shows the current page at once.
  const [presence, setPresence] = useState(0);
  const mounted = useRef(view);
  useEffect(() => {
    if (mounted.current === view) return undefined;
    const timer = window.setTimeout(() => {
      if (mounted.current === view) return;
      setPresence((n) => n + 1);
      setSettledView(view);
    }, PAGE_SWITCH_RECOVERY_MS);
    return () => window.clearTimeout(timer);
  }, [view]);
  return (
    <AnimatePresence key={presence} mode="wait" initial={false}>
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
          <OnStage view={view} shown={mounted}>
            <Page />
          </OnStage>
        </PageSettledContext.Provider>
      </m.div>
    </AnimatePresence>
  );
}

export function AppLayout() {
  const { deviceState, onboardingOpen } = useApp();
  const overlaySlot = useRef<HTMLDivElement>(null);
  return (
    <div className="app-frame">
      <a className="skip-link" href="#main-content">
        Skip to content
      </a>
      <div className="grid-backdrop" aria-hidden="true" />
      <Sidebar />
      <OverlaySlotContext.Provider value={overlaySlot}>
        <section className="app-workspace">
          <TopBar />
          <AnimatePresence>{deviceState.simulation.active ? <ActiveBanner key="banner" /> : null}</AnimatePresence>
          <main id="main-content" className="main-content" tabIndex={-1}>
            <PageStage />
          </main>
        </section>
      </OverlaySlotContext.Provider>
      <div ref={overlaySlot} className="frame-overlays" />
      <QuitGuard />
      {/* Open at start, the guide is drawn in its final state with the first frame: its entrance would
          wait for the main thread, which the map's start-up can hold for seconds on software OpenGL. */}
      <AnimatePresence initial={false}>{onboardingOpen ? <ConnectionGuide key="guide" /> : null}</AnimatePresence>
    </div>
  );
}
