import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { Dialog as ModalDialog } from "./dialog";

function Dialog({ onEscape, children }: { onEscape?: () => void; children: ReactNode }) {
  return (
    <ModalDialog className="confirm-dialog" labelledBy="test-title" onEscape={onEscape}>
      <h2 id="test-title">Test</h2>
      {children}
    </ModalDialog>
  );
}

function Host({ onEscape, children }: { onEscape?: () => void; children: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      <button type="button" onClick={() => setOpen(false)}>
        Outside
      </button>
      {open ? (
        <Dialog
          onEscape={() => {
            onEscape?.();
            setOpen(false);
          }}
        >
          {children}
        </Dialog>
      ) : null}
    </>
  );
}

describe("Dialog", () => {
  it("focuses the marked element, cycles Tab inside, and gives focus back on Escape", async () => {
    const user = userEvent.setup();
    const escape = vi.fn();
    render(
      <Host onEscape={escape}>
        <button type="button">First</button>
        <button type="button" disabled>
          Disabled
        </button>
        <button type="button" data-dialog-autofocus>
          Marked
        </button>
        <a href="#x">Last</a>
      </Host>,
    );
    await user.click(screen.getByRole("button", { name: "Open" }));
    expect(screen.getByRole("dialog", { name: "Test" })).toHaveAttribute("aria-modal", "true");
    expect(screen.getByRole("button", { name: "Marked" })).toHaveFocus();
    await user.tab();
    expect(screen.getByRole("link", { name: "Last" })).toHaveFocus();
    await user.tab();
    expect(screen.getByRole("button", { name: "First" })).toHaveFocus();
    await user.tab({ shift: true });
    expect(screen.getByRole("link", { name: "Last" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(escape).toHaveBeenCalledOnce();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "Open" })).toHaveFocus();
  });

  it.each([
    ["Tab", "Tab"],
    // What the web view reports for Shift+Tab.
    ["Unidentified", "Tab"],
  ])("Shift+Tab with key %s and code %s wraps from the first element to the last", (key, code) => {
    render(
      <Dialog>
        <button type="button">First</button>
        <button type="button">Last</button>
      </Dialog>,
    );
    expect(screen.getByRole("button", { name: "First" })).toHaveFocus();
    const event = new KeyboardEvent("keydown", { key, code, shiftKey: true, bubbles: true, cancelable: true });
    document.activeElement?.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByRole("button", { name: "Last" })).toHaveFocus();
  });

  it("without a marked element focuses the first focusable one", () => {
    render(
      <Dialog>
        <input aria-label="Name" />
        <button type="button">Save</button>
      </Dialog>,
    );
    expect(screen.getByRole("textbox", { name: "Name" })).toHaveFocus();
  });

  it("with nothing focusable keeps focus on the dialog, and Escape does nothing without an action", async () => {
    const user = userEvent.setup();
    render(
      <Dialog>
        <p>Only text</p>
      </Dialog>,
    );
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveFocus();
    await user.tab();
    expect(dialog).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(dialog).toBeInTheDocument();
  });
});
