import { screen, within } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { renderApp } from "../test/render-app";
import { PAGE_SWITCH_RECOVERY_MS } from "./app-layout";

// The animation library's wait mode can keep the page it showed for good when the page changes near
// the end of an exit: a presence container that never lets go of its first child stands in for it.
vi.mock("motion/react", async (importOriginal) => {
  const actual = await importOriginal<typeof import("motion/react")>();
  function StuckPresence({ children }: { children: ReactNode }) {
    const [first] = useState(children);
    return <>{first}</>;
  }
  return { ...actual, AnimatePresence: StuckPresence };
});

describe("a page switch the presence container does not finish", () => {
  it("shows the new page once the switch has waited too long", async () => {
    const { user } = await renderApp();
    const nav = screen.getByRole("navigation", { name: "Primary navigation" });
    await user.click(within(nav).getByRole("button", { name: "Devices" }));
    expect(screen.getByRole("heading", { level: 1, name: "Choose location" })).toBeInTheDocument();

    const devices = await screen.findByRole(
      "heading",
      { level: 1, name: "Devices" },
      { timeout: PAGE_SWITCH_RECOVERY_MS + 2_000 },
    );
    expect(devices).toBeInTheDocument();
    expect(screen.queryByRole("heading", { level: 1, name: "Choose location" })).toBeNull();
    expect(document.querySelectorAll(".page-stage")).toHaveLength(1);
  }, 10_000);
});
