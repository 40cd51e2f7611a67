import type { LucideIcon } from "lucide-react";
import { AnimatePresence, m, PresenceContext, useReducedMotion } from "motion/react";
import { rendersInSoftware } from "../frame/rendering";
import { BrandMark } from "../frame/brand-mark";
import { MOTION_PRESETS } from "../frame/motion";
import { GUIDE_STEP_COUNT } from "./connection-guide-steps";

const PATH = "M55 92 C 150 14, 250 166, 365 91";

/** The caption labels along the bottom and the shown step from which each counts as reached. */
const CAPTIONS: readonly [string, number][] = [
  ["USB", 0],
  ["Trust", 1],
  ["Developer services", 3],
  ["Map", 4],
];

// The loops repeat without end; without a GPU they play a few times after each step change and then
// rest: there every frame of an animation is painted on the page's main thread, so an endless one would
// keep the page from answering (input, a screenshot) for as long as the guide is open.
const SOFTWARE_REPEATS = 2;

function ScreenDecoration({ step, repeat }: { step: number; repeat: number }) {
  switch (step) {
    case 0:
      return (
        <m.span
          className="setup-plug"
          animate={{ y: [12, 0, 0, 12], opacity: [0, 1, 1, 0] }}
          transition={{ duration: 1.8, repeat }}
        />
      );
    case 1:
      return (
        <m.span
          className="setup-unlock-ring"
          animate={{ scale: [0.8, 1.25, 1], opacity: [0, 0.45, 0] }}
          transition={{ duration: 1.6, repeat }}
        />
      );
    case 2:
      return (
        <span className="setup-toggle">
          <m.i animate={{ x: [0, 18] }} transition={{ duration: 0.55, repeat, repeatDelay: 1.4 }} />
        </span>
      );
    case 3:
      return (
        <m.span
          className="setup-scan"
          animate={{ y: [-70, 70] }}
          transition={{ duration: 1.8, ease: "linear", repeat }}
        />
      );
    default:
      return (
        <span className="setup-pin">
          <m.i
            animate={{ scale: [0.7, 1.45], opacity: [0.55, 0] }}
            transition={{ duration: 1.5, repeat }}
          />
        </span>
      );
  }
}

/** The guide's decorative picture: a computer, a path with a travelling packet, and a phone. */
export function ConnectionGuideIllustration({ step, icon: Icon }: { step: number; icon: LucideIcon }) {
  const repeat = useReducedMotion() ? 0 : rendersInSoftware() ? SOFTWARE_REPEATS : Infinity;
  // The picture's motions start whenever their element is (re)created, a step change included. The
  // guide open at start lies in a presence that skips its children's first animations, and that
  // presence would hold every element created later in it at its end state: the packet at the end
  // of the path and faded out, the screen decorations still.
  return (
    <PresenceContext.Provider value={null}>
      <div className={`setup-illustration setup-step-${step}`} aria-hidden="true">
        <span className="setup-step-index tabular">0{step + 1}</span>
        <m.div
          className="setup-computer"
          animate={step >= 3 ? { y: -3, scale: 1.03 } : { y: 0, scale: 1 }}
          transition={MOTION_PRESETS.spring}
        >
          <BrandMark compact />
          <span />
        </m.div>
        <svg className="setup-path" viewBox="0 0 420 180" preserveAspectRatio="none" focusable="false">
          <path className="setup-path-base" d={PATH} />
          <m.path
            key={step}
            className="setup-path-active"
            d={PATH}
            initial={{ pathLength: 0, opacity: 0.35 }}
            animate={{ pathLength: (step + 1) / GUIDE_STEP_COUNT, opacity: 1 }}
            transition={{ ...MOTION_PRESETS.slow, delay: 0.08 }}
          />
          <m.circle
            key={`packet-${step}`}
            className="setup-packet"
            r={5}
            style={{ offsetPath: `path("${PATH}")` }}
            animate={{ offsetDistance: ["0%", "100%"], opacity: [0, 1, 1, 0] }}
            transition={{ duration: 1.7, ease: "easeInOut", repeat, repeatDelay: 0.35 }}
          />
        </svg>
        <m.div
          className="setup-phone"
          animate={{ rotate: step === 0 ? -4 : 0, y: step === 4 ? -5 : 0 }}
          transition={MOTION_PRESETS.spring}
        >
          <span className="setup-phone-speaker" />
          <div className="setup-phone-screen">
            <span className="setup-grid" />
            <AnimatePresence mode="popLayout">
              <m.span
                key={step}
                className="setup-screen-icon"
                initial={{ opacity: 0, scale: 0.55, rotate: -12 }}
                animate={{ opacity: 1, scale: 1, rotate: 0 }}
                exit={{ opacity: 0, scale: 0.7, rotate: 10 }}
                transition={MOTION_PRESETS.spring}
              >
                <Icon size={30} strokeWidth={1.7} />
              </m.span>
            </AnimatePresence>
            <ScreenDecoration key={step} step={step} repeat={repeat} />
          </div>
        </m.div>
        <div className="setup-caption">
          {CAPTIONS.map(([label, from]) => (
            <span key={label} className={step >= from ? "is-complete" : undefined}>
              {label}
            </span>
          ))}
        </div>
      </div>
    </PresenceContext.Provider>
  );
}
