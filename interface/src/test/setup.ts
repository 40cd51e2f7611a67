import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { afterEach, vi } from "vitest";

// Components draw with the lightweight `m` elements, which animate within the application's
// LazyMotion; tests that render a component alone get every feature from the full elements.
vi.mock("motion/react", async (importOriginal) => {
  const actual = await importOriginal<typeof import("motion/react")>();
  return { ...actual, m: actual.motion };
});

// Animations finish at once, so that leaving elements go away within a test.
MotionGlobalConfig.skipAnimations = true;

afterEach(() => {
  cleanup();
  localStorage.clear();
  delete window.__QUORVANE_SHELL__;
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("data-rendering");
});
