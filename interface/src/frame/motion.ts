// Named timings shared by every animation; the style sheet's duration and easing tokens match them.
import type { Transition } from "motion/react";

const EASE_STANDARD: [number, number, number, number] = [0.2, 0, 0, 1];

export const MOTION_PRESETS = {
  quick: { duration: 0.14, ease: EASE_STANDARD },
  standard: { duration: 0.22, ease: EASE_STANDARD },
  slow: { duration: 0.36, ease: EASE_STANDARD },
  spring: { type: "spring", stiffness: 420, damping: 34, mass: 0.8 },
} as const satisfies Record<string, Transition>;

/** The panels of modal dialogs. */
export const DIALOG_MOTION = {
  initial: { opacity: 0, scale: 0.985, y: 12 },
  animate: { opacity: 1, scale: 1, y: 0 },
  exit: { opacity: 0, scale: 0.99, y: 6 },
  transition: MOTION_PRESETS.spring,
} as const;
