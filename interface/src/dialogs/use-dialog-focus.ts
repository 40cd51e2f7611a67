import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

const FOCUSABLE = [
  "button:not([disabled])",
  "a[href]",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

function focusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE));
}

/**
 * The focus trap of a modal dialog: focus moves into it when it becomes active, Tab cycles inside it,
 * Escape calls `onEscape` (when given), and focus returns where it was when the dialog ends. Where one
 * container shows one dialog after another, `active` names the one shown, so that the next one takes
 * the first focus as well.
 */
export function useDialogFocus(
  active: boolean | string,
  containerRef: RefObject<HTMLElement | null>,
  onEscape?: () => void,
): void {
  const escapeRef = useRef(onEscape);
  useLayoutEffect(() => {
    escapeRef.current = onEscape;
  });

  useEffect(() => {
    if (!active || !containerRef.current) return;
    const initial = containerRef.current;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = initial.querySelector<HTMLElement>("[data-dialog-autofocus]") ?? focusables(initial)[0] ?? initial;
    first.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      const container = containerRef.current ?? initial;
      if (event.key === "Escape") {
        const escape = escapeRef.current;
        if (escape) {
          event.preventDefault();
          escape();
        }
        return;
      }
      // The web view reports Shift+Tab with the key "Unidentified"; its code is still "Tab".
      if (event.key !== "Tab" && event.code !== "Tab") return;
      const items = focusables(container);
      if (items.length === 0) {
        event.preventDefault();
        container.focus();
        return;
      }
      const firstItem = items[0];
      const lastItem = items[items.length - 1];
      if (event.shiftKey && document.activeElement === firstItem) {
        event.preventDefault();
        lastItem.focus();
      } else if (!event.shiftKey && document.activeElement === lastItem) {
        event.preventDefault();
        firstItem.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      previous?.focus();
    };
  }, [active, containerRef]);
}
