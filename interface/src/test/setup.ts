import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { afterEach, vi } from "vitest";

// Components draw with the lightweight `m` elements, whose features the application loads after its
// first paint; tests render them with every feature present from the start.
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
});
