// The interface's typeface is one of the application's own files and arrives within tens of
// milliseconds. Text laid out before it first tries each fallback family of the stack, and on Linux
// every family that is not installed costs a font-configuration lookup per weight and size (a
// quarter of a second at start-up), then is laid out again when the typeface swaps in. The first
// render therefore waits for the Latin subset, which the entry document preloads, but never longer
// than TYPEFACE_WAIT_MS: a typeface that does not load leaves the page on the fallback stack.
export const TYPEFACE_WAIT_MS = 300;

/** Resolves once the Latin subset of the interface's typeface has loaded or failed, or after `waitMs`. */
export function whenTypefaceReady(
  fonts: Pick<FontFaceSet, "load"> | undefined = document.fonts,
  waitMs = TYPEFACE_WAIT_MS,
): Promise<void> {
  return new Promise((resolve) => {
    if (!fonts) {
      resolve();
      return;
    }
    const timer = setTimeout(resolve, waitMs);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    // The default sample text is a space, which only the Latin subset's range holds.
    fonts.load('1em "Inter Variable"').then(done, done);
  });
}
