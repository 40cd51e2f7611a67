// Whether the page on stage has finished its entrance. Heavy work a page starts on mount (the map's
// creation holds the main thread for a second or more on software OpenGL) waits for it, so that a
// page switch shows the new page first instead of freezing on its first, transparent frame.
import { createContext, useContext } from "react";

export const PageSettledContext = createContext(true);

export const usePageSettled = () => useContext(PageSettledContext);
