import { CodeXml, LockKeyhole, PlugZap, ShieldCheck, Usb, type LucideIcon } from "lucide-react";
import { leadingVersionNumber, type DeviceStateView } from "../device/device-state";

export interface GuideStep {
  icon: LucideIcon;
  title: string;
  detail: string;
  technical: string;
}

export const CONNECTION_GUIDE_STEPS: readonly GuideStep[] = [
  {
    icon: Usb,
    title: "Connect your iPhone",
    detail: "Use a USB cable and keep the iPhone connected while Quorvane checks it.",
    technical: "Quorvane only accepts an unlocked, trusted, authorized iPhone. It never bypasses Apple security checks.",
  },
  {
    icon: LockKeyhole,
    title: "Unlock and trust",
    detail: "Unlock the iPhone, tap Trust when asked, then enter the iPhone passcode.",
    technical: "Trust pairing is controlled by iOS. Quorvane cannot approve, skip, or automate this prompt.",
  },
  {
    icon: CodeXml,
    title: "Enable Developer Mode",
    detail:
      "Open Settings \u203a Privacy & Security \u203a Developer Mode, enable it, then restart and confirm on the iPhone.",
    technical:
      "Quorvane uses Apple\u2019s developer location simulation services. Developer Mode must be enabled on the iPhone.",
  },
  {
    icon: PlugZap,
    title: "Prepare developer connection",
    detail:
      "Quorvane checks the Developer Disk Image before opening a temporary local connection for location simulation.",
    technical:
      "The image, tunnel, and DVT service are separate checks. A failure in one does not erase the known Lockdown identity.",
  },
  {
    icon: ShieldCheck,
    title: "Ready to choose a location",
    detail: "Pick a point on the map. Quorvane will always keep the restore action visible while active.",
    technical:
      "Quorvane sends a local developer-location request. It cannot guarantee or directly verify what Find My displays.",
  },
];

export const GUIDE_STEP_COUNT = CONNECTION_GUIDE_STEPS.length;
export const LAST_GUIDE_STEP = GUIDE_STEP_COUNT - 1;
export const DEVELOPER_MODE_STEP = 2;
export const PREPARE_STEP = 3;

export const DEVELOPER_MODE_TROUBLESHOOTING: readonly string[] = [
  "Install and open Xcode once on your Mac.",
  "Connect and unlock the iPhone, then tap Trust.",
  "In Xcode, open Window \u203a Devices and Simulators and wait for the iPhone to finish preparing.",
  "Check Settings \u203a Privacy & Security \u203a Developer Mode again.",
];

/** The guide step the phone has reached. */
export function detectedGuideStep(state: DeviceStateView): number {
  if (!state.connection.connected) return 0;
  if (state.lock !== "unlocked" || state.trust !== "trusted") return 1;
  const major = leadingVersionNumber(state.identity.device?.iosVersion ?? "0");
  if (major !== null && major >= 16 && state.developerMode !== "enabled") return DEVELOPER_MODE_STEP;
  if (state.developerImage === "mounted") return LAST_GUIDE_STEP;
  return PREPARE_STEP;
}

export function clampGuideStep(step: number): number {
  return Math.min(LAST_GUIDE_STEP, Math.max(0, step));
}

/** A step the user need not act on: the phone is past it, or it is the last and the phone has reached it. */
export function isGuideStepComplete(step: number, detected: number): boolean {
  return step < detected || (step === LAST_GUIDE_STEP && detected === LAST_GUIDE_STEP);
}
