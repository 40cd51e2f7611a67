import { X } from "lucide-react";
import { motion } from "motion/react";
import { useRef } from "react";
import { BrandMark } from "../frame/brand-mark";
import { DIALOG_MOTION } from "../frame/motion";
import { useApp } from "../store/app-provider";
import { useDialogFocus } from "./use-dialog-focus";

/** The first-run connection guide: its first step, until the full walk-through takes its place. */
export function ConnectionGuide() {
  const { completeOnboarding } = useApp();
  const panel = useRef<HTMLElement>(null);
  useDialogFocus(true, panel);
  return (
    <motion.div
      className="modal-layer onboarding-layer"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
    >
      <motion.section
        ref={panel}
        className="onboarding"
        role="dialog"
        aria-modal="true"
        aria-labelledby="onboarding-step-title"
        tabIndex={-1}
        {...DIALOG_MOTION}
      >
        <header className="onboarding-header">
          <BrandMark />
          <div className="onboarding-header-actions">
            <button
              type="button"
              className="icon-button"
              aria-label="Close connection guide"
              onClick={completeOnboarding}
              data-dialog-autofocus
            >
              <X size={17} aria-hidden="true" />
            </button>
          </div>
        </header>
        <div className="onboarding-copy">
          <h1 id="onboarding-step-title">Connect your iPhone</h1>
          <p>Use a USB cable and keep the iPhone connected while Quorvane checks it.</p>
        </div>
      </motion.section>
    </motion.div>
  );
}
