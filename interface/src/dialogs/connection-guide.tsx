import { ArrowLeft, ArrowRight, Check, ChevronDown, X } from "lucide-react";
import { AnimatePresence, m, useIsPresent } from "motion/react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { BrandMark } from "../frame/brand-mark";
import { MOTION_PRESETS } from "../frame/motion";
import { useApp } from "../store/app-provider";
import { ConnectionGuideIllustration } from "./connection-guide-illustration";
import {
  clampGuideStep,
  CONNECTION_GUIDE_STEPS,
  detectedGuideStep,
  DEVELOPER_MODE_STEP,
  DEVELOPER_MODE_TROUBLESHOOTING,
  GUIDE_STEP_COUNT,
  isGuideStepComplete,
  LAST_GUIDE_STEP,
  PREPARE_STEP,
} from "./connection-guide-steps";
import { Dialog } from "./dialog";

/**
 * While the guide is up, the frame behind it takes no focus and no clicks. It gets them back as soon as
 * the guide starts to close: the exit animation can take seconds on a loaded machine without a GPU.
 * The top bar's fixed layers (the update prompt, its progress dialog) are drawn above the guide, so
 * they stay live: what the user sees there takes the click.
 */
function useInertFrame(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    const elements = [...document.querySelectorAll<HTMLElement>(".sidebar, .app-workspace")];
    for (const element of elements) element.setAttribute("inert", "");
    return () => {
      for (const element of elements) element.removeAttribute("inert");
    };
  }, [active]);
}

function Disclosure(props: { className: string; label: string; open: boolean; onToggle(): void; children: ReactNode }) {
  const { className, label, open, onToggle, children } = props;
  return (
    <div className={`technical-disclosure ${className}`}>
      <button type="button" aria-expanded={open} onClick={onToggle}>
        {label}
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open ? children : null}
    </div>
  );
}

/** The five-step walk-through from plugging in the iPhone to choosing a location; it follows the phone. */
export function ConnectionGuide() {
  const { deviceState, completeOnboarding, refresh, prepareDevice, setView } = useApp();
  const detected = detectedGuideStep(deviceState);
  const [step, setStep] = useState(detected);
  const [technicalOpen, setTechnicalOpen] = useState(false);
  const [troubleshootingOpen, setTroubleshootingOpen] = useState(false);
  const lastDetected = useRef(detected);
  const pendingFrame = useRef<number | null>(null);
  // False from the moment the guide starts to close: the frame behind it takes input again at once.
  const present = useIsPresent();
  useInertFrame(present);

  const hideDisclosures = () => {
    setTechnicalOpen(false);
    setTroubleshootingOpen(false);
  };

  const goTo = (next: number) => {
    setStep(clampGuideStep(next));
    hideDisclosures();
  };

  // Follow the phone on the next frame: back to where it now is, or forward unless the user is already ahead.
  useEffect(() => {
    const previous = lastDetected.current;
    if (detected === previous) return;
    lastDetected.current = detected;
    if (pendingFrame.current !== null) cancelAnimationFrame(pendingFrame.current);
    pendingFrame.current = requestAnimationFrame(() => {
      pendingFrame.current = null;
      setStep((shown) => (detected < previous ? detected : Math.max(shown, detected)));
      hideDisclosures();
    });
  }, [detected]);

  useEffect(
    () => () => {
      if (pendingFrame.current !== null) cancelAnimationFrame(pendingFrame.current);
    },
    [],
  );

  const current = CONNECTION_GUIDE_STEPS[step];
  const complete = isGuideStepComplete(step, detected);
  const statusLabel = complete ? "Detected" : step === detected ? "Next step" : "Guide";
  const stepLabel = `Step ${step + 1} of ${GUIDE_STEP_COUNT}`;

  let primaryLabel: string;
  let primaryAction: () => void;
  if (step === LAST_GUIDE_STEP) {
    primaryLabel = "Open map";
    primaryAction = () => {
      setView("map");
      completeOnboarding();
    };
  } else if (step < detected) {
    primaryLabel = "Next";
    primaryAction = () => goTo(step + 1);
  } else if (step === PREPARE_STEP) {
    primaryLabel = "Prepare developer services";
    primaryAction = () => void prepareDevice();
  } else {
    primaryLabel = "Check again";
    primaryAction = () => void refresh();
  }

  return (
    <Dialog className="onboarding" layerClassName="onboarding-layer" labelledBy="onboarding-step-title">
      <header className="onboarding-header">
        <BrandMark />
        <div className="onboarding-header-actions">
          <span className="tabular">{stepLabel}</span>
          <button type="button" className="icon-button" aria-label="Close connection guide" onClick={completeOnboarding}>
            <X size={17} aria-hidden="true" />
          </button>
        </div>
      </header>
      <div className="onboarding-layout">
        <div className="onboarding-copy">
          <nav className="onboarding-progress" aria-label={stepLabel}>
            {CONNECTION_GUIDE_STEPS.map((entry, index) => {
              const done = isGuideStepComplete(index, detected);
              const classes = [index === step ? "is-current" : "", done ? "is-complete" : ""].filter(Boolean).join(" ");
              return (
                <button
                  key={entry.title}
                  type="button"
                  className={classes || undefined}
                  aria-label={`Go to step ${index + 1}: ${entry.title}`}
                  aria-current={index === step ? "step" : undefined}
                  onClick={() => goTo(index)}
                >
                  {done ? <Check size={12} aria-hidden="true" /> : index + 1}
                </button>
              );
            })}
          </nav>
          <AnimatePresence mode="popLayout" initial={false}>
            <m.section
              key={step}
              className="onboarding-step"
              initial={{ opacity: 0, x: 22 }}
              animate={{ opacity: 1, x: 0 }}
              exit={{ opacity: 0, x: -16 }}
              transition={MOTION_PRESETS.standard}
            >
              <div className="onboarding-step-status">
                <span className="step-icon" aria-hidden="true">
                  <current.icon size={22} />
                </span>
                <span>{statusLabel}</span>
              </div>
              <h1 id="onboarding-step-title">{current.title}</h1>
              <p>{current.detail}</p>
            </m.section>
          </AnimatePresence>
          <Disclosure
            className="onboarding-details"
            label="Why this is needed"
            open={technicalOpen}
            onToggle={() => setTechnicalOpen((open) => !open)}
          >
            <p>{current.technical}</p>
          </Disclosure>
          {step === DEVELOPER_MODE_STEP ? (
            <Disclosure
              className="onboarding-troubleshooting"
              label="Developer Mode still missing?"
              open={troubleshootingOpen}
              onToggle={() => setTroubleshootingOpen((open) => !open)}
            >
              <ol>
                {DEVELOPER_MODE_TROUBLESHOOTING.map((item) => (
                  <li key={item}>{item}</li>
                ))}
              </ol>
            </Disclosure>
          ) : null}
          <div className="onboarding-actions">
            <button
              type="button"
              className="button button-secondary"
              onClick={() => goTo(step - 1)}
              disabled={step === 0}
            >
              <ArrowLeft size={16} aria-hidden="true" />
              Back
            </button>
            <button type="button" className="button button-primary" onClick={primaryAction} data-dialog-autofocus>
              {primaryLabel}
              <ArrowRight size={16} aria-hidden="true" />
            </button>
          </div>
        </div>
        <ConnectionGuideIllustration step={step} icon={current.icon} />
      </div>
    </Dialog>
  );
}
