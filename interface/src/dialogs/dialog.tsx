import { m, useIsPresent, type HTMLMotionProps } from "motion/react";
import { useRef, type ReactNode } from "react";
import { DIALOG_MOTION } from "../frame/motion";
import { useDialogFocus } from "./use-dialog-focus";

type PanelMotion = Pick<HTMLMotionProps<"section">, "initial" | "animate" | "exit" | "transition">;

interface DialogProps {
  /** The id of the heading that names the dialog. */
  labelledBy: string;
  /** Classes of the panel. */
  className: string;
  /** A class added to the dimmed layer behind the panel. */
  layerClassName?: string;
  role?: "dialog" | "alertdialog";
  /** What Escape does; without it Escape does nothing. */
  onEscape?: () => void;
  /** Where one panel shows one dialog after another, names the one shown, so that each takes the first focus. */
  showing?: string;
  panelMotion?: PanelMotion;
  children: ReactNode;
}

/**
 * A modal dialog: a dimmed layer and a panel that keeps focus inside while it is shown and gives it back
 * where it was afterwards. The element marked `data-dialog-autofocus` takes the first focus.
 */
export function Dialog(props: DialogProps) {
  const { labelledBy, className, layerClassName, role = "dialog", onEscape, showing, children } = props;
  const panel = useRef<HTMLElement>(null);
  // False from the moment the dialog starts to close: its exit animation, which can take seconds on a
  // loaded machine without a GPU, neither holds focus nor takes the clicks meant for what is behind it.
  const present = useIsPresent();
  useDialogFocus(present ? (showing ?? true) : false, panel, onEscape);
  return (
    <m.div
      className={layerClassName ? `modal-layer ${layerClassName}` : "modal-layer"}
      role="presentation"
      inert={!present}
      style={present ? undefined : { pointerEvents: "none" }}
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
    >
      <m.section
        ref={panel}
        className={className}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        {...(props.panelMotion ?? DIALOG_MOTION)}
      >
        {children}
      </m.section>
    </m.div>
  );
}
