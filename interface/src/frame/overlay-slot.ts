// Where the top bar's fixed layers (the update prompt and its progress dialog) are placed. The
// workspace is a layout boundary, which would also make it the box that fixed layers inside it are
// placed in and a stacking context of its own; the slot sits beside it in the frame, in the place
// of the tree the layers held before, so they still cover the window and stack as they did.
import { createContext, useContext, useEffect, useState, type RefObject } from "react";

export const OverlaySlotContext = createContext<RefObject<HTMLElement | null> | null>(null);

/**
 * The slot's element once the frame has mounted it; null before that and outside the frame. Read
 * after the first commit, so that only the caller renders again, not the whole frame before its
 * first paint.
 */
export function useOverlaySlot(): HTMLElement | null {
  const slot = useContext(OverlaySlotContext);
  const [element, setElement] = useState<HTMLElement | null>(null);
  useEffect(() => setElement(slot?.current ?? null), [slot]);
  return element;
}
