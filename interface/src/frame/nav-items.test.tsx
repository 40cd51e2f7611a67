import { act, render, screen } from "@testing-library/react";
import { Suspense, useState, type ComponentType } from "react";
import { describe, expect, it, vi } from "vitest";
import { deferred } from "../test/deferred";
import { onDemand } from "./nav-items";

// A page with state of its own, to tell a page kept from one made anew.
function Counter() {
  const [count, setCount] = useState(0);
  return (
    <button type="button" onClick={() => setCount(count + 1)}>
      count {count}
    </button>
  );
}

const shown = (Page: ComponentType) => (
  <Suspense fallback={<p>waiting</p>}>
    <Page />
  </Suspense>
);

describe("pages whose script loads on demand", () => {
  it("a page shown before its script arrived appears with it and keeps its state afterwards", async () => {
    const script = deferred<ComponentType>();
    const { Page } = onDemand(() => script.promise);
    const { rerender } = render(shown(Page));
    expect(screen.getByText("waiting")).toBeInTheDocument();
    await act(async () => script.resolve(Counter));
    act(() => screen.getByRole("button").click());
    expect(screen.getByRole("button")).toHaveTextContent("count 1");
    // Rendered again once the script is known, the page is the same one.
    rerender(shown(Page));
    expect(screen.getByRole("button")).toHaveTextContent("count 1");
  });

  it("a page loaded ahead of time shows at once", async () => {
    const load = vi.fn(() => Promise.resolve<ComponentType>(Counter));
    const { Page, preload } = onDemand(load);
    await preload();
    render(shown(Page));
    expect(screen.queryByText("waiting")).toBeNull();
    expect(screen.getByRole("button")).toHaveTextContent("count 0");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a script that failed to load is asked for again", async () => {
    const load = vi
      .fn<() => Promise<ComponentType>>()
      .mockRejectedValueOnce(new Error("not served"))
      .mockResolvedValueOnce(Counter);
    const { preload } = onDemand(load);
    await expect(preload()).rejects.toThrow("not served");
    await expect(preload()).resolves.toBe(Counter);
    await expect(preload()).resolves.toBe(Counter);
    expect(load).toHaveBeenCalledTimes(2);
  });
});
