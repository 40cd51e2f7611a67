import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TYPEFACE_WAIT_MS, whenTypefaceReady } from "./typeface";

describe("whenTypefaceReady", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const settled = async (promise: Promise<void>) => {
    let done = false;
    void promise.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    return () => done;
  };

  it("asks for the typeface's Latin subset and resolves as soon as it has loaded", async () => {
    const load = vi.fn(() => Promise.resolve([] as FontFace[]));
    const isDone = await settled(whenTypefaceReady({ load }));
    expect(load).toHaveBeenCalledWith('1em "Inter Variable"');
    expect(isDone()).toBe(true);
  });

  it.each([
    ["fails to load", () => Promise.reject(new Error("decode failed")), true],
    ["never answers", () => new Promise<FontFace[]>(() => undefined), false],
  ])("does not hold the page past the limit when the typeface %s", async (_what, answer, doneAtOnce) => {
    const isDone = await settled(whenTypefaceReady({ load: vi.fn(answer) }));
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
