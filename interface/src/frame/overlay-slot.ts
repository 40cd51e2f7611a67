// Where the top bar's fixed layers (the update prompt and its progress dialog) are placed. The
// workspace is a layout boundary, which would also make it the box that fixed layers inside it are
// placed in and a stacking context of its own; the slot sits beside it in the frame, in the place
// of the tree the layers held before, so they still cover the window and stack as they did.
import { createContext, useContext } from "react";

export const OverlaySlotContext = createContext<HTMLElement | null>(null);

export const useOverlaySlot = () => useContext(OverlaySlotContext);
