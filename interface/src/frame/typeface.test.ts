import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TYPEFACE_WAIT_MS, loadTypeface, whenTypefaceReady } from "./typeface";

describe("the typeface wait before the first render", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const settled = async (promise: Promise<void>) => {
    let done = false;
    void promise.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    return () => done;
  };

  it("asks for the typeface's Latin subset", () => {
    const load = vi.fn(() => Promise.resolve([] as FontFace[]));
    void loadTypeface({ load });
    expect(load).toHaveBeenCalledWith('1em "Inter Variable"');
    expect(loadTypeface(undefined)).toBeUndefined();
  });

  it("resolves as soon as the typeface has loaded", async () => {
    const isDone = await settled(whenTypefaceReady(Promise.resolve([])));
    expect(isDone()).toBe(true);
  });

  it.each([
    ["fails to load", () => Promise.reject(new Error("decode failed")), true],
    ["never answers", () => new Promise<FontFace[]>(() => undefined), false],
  ])("does not hold the page past the limit when the typeface %s", async (_what, answer, doneAtOnce) => {
    const isDone = await settled(whenTypefaceReady(answer()));
    expect(isDone()).toBe(doneAtOnce);
    await vi.advanceTimersByTimeAsync(TYPEFACE_WAIT_MS - 1);
    expect(isDone()).toBe(doneAtOnce);
    await vi.advanceTimersByTimeAsync(1);
    expect(isDone()).toBe(true);
  });

  it("does not wait where the engine has no font loading interface", async () => {
    const isDone = await settled(whenTypefaceReady(undefined));
    expect(isDone()).toBe(true);
  });
});
