// The interface's typeface is one of the application's own files and arrives within tens of
// milliseconds. Text laid out before it first tries each fallback family of the stack, and on Linux
// every family that is not installed costs a font-configuration lookup per weight and size (a
// quarter of a second at start-up), then is laid out again when the typeface swaps in. The first
// render therefore waits for the Latin subset, which the entry document preloads, but never longer
// than TYPEFACE_WAIT_MS: a typeface that does not load leaves the page on the fallback stack.
export const TYPEFACE_WAIT_MS = 300;

/** Starts loading the typeface's Latin subset (the default sample text, a space, lies only in its range). */
export function loadTypeface(fonts: Pick<FontFaceSet, "load"> | undefined): Promise<unknown> | undefined {
  return fonts?.load('1em "Inter Variable"');
}

// Started when this module is evaluated: the entry imports it first, so the load overlaps the
// evaluation of the rest of the script.
const started = loadTypeface(typeof document === "undefined" ? undefined : document.fonts);

/** Resolves once `load` has settled, or after `waitMs`; at once without a load. */
export function whenTypefaceReady(
  load: Promise<unknown> | undefined = started,
  waitMs = TYPEFACE_WAIT_MS,
): Promise<void> {
  return new Promise((resolve) => {
    if (!load) {
      resolve();
      return;
    }
    const timer = setTimeout(resolve, waitMs);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    load.then(done, done);
  });
}
