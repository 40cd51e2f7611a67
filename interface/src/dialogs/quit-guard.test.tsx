import { act, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { activeStatus, simulation, status } from "../test/fixtures";
import { renderApp } from "../test/render-app";
import { settle } from "../test/store-harness";
import { QUIT_ERROR_EVENT, QUIT_REQUESTED_EVENT } from "./quit-flow";

const STOP_FAILED = "The clear command did not complete. Keep Quorvane open, reconnect the iPhone, and try again.";

async function closeWindow(shell: { requestClose(): boolean }): Promise<boolean> {
  let prevented = false;
  await act(async () => {
    prevented = shell.requestClose();
  });
  return prevented;
}

const restoreDialog = () => screen.getByRole("dialog", { name: "Restore location before quitting?" });
const button = (name: string) => within(restoreDialog()).getByRole("button", { name });

describe("closing the window", () => {
  it("goes through at once when nothing is at stake", async () => {
    const { shell } = await renderApp();
    expect(shell.closeHandlerCount()).toBe(1);
    expect(await closeWindow(shell)).toBe(false);
    expect(shell.destroyed).toBe(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    [activeStatus(), "There is an active simulated location on the connected iPhone."],
    [
      status({ phase: "applyingLocation" }),
      "A location request is still being applied and must be resolved before the app closes.",
    ],
    [
      status({ phase: "restoringRealLocation" }),
      "Quorvane is still waiting for confirmation that the simulated location was cleared.",
    ],
    [
      status({ phase: "error", restoreRequired: true }),
      "A location request may still be active because cleanup could not be confirmed.",
    ],
  ])("is held and asks first (%#)", async (current, explanation) => {
    const { shell, emitStatus } = await renderApp();
    emitStatus(current);
    expect(await closeWindow(shell)).toBe(true);
    expect(shell.destroyed).toBe(0);
    expect(within(restoreDialog()).getByText(explanation)).toBeInTheDocument();
    expect(button("Cancel")).toHaveFocus();
  });

  it("while a repair runs shows only the repair dialog, then asks about the restore", async () => {
    const { shell, store, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    shell.answer("repair_setup", "manual");
    await act(async () => {
      void store.actions.repairSetup();
    });
    expect(await closeWindow(shell)).toBe(true);
    const repair = screen.getByRole("dialog", { name: "Setup repair is still running" });
    expect(within(repair).getByText("Local setup in progress")).toBeInTheDocument();
    expect(screen.queryByRole("dialog", { name: "Restore location before quitting?" })).toBeNull();

    await act(async () => {
      shell.pending("repair_setup").resolve({ platform: "x", pythonVersion: null, pymobiledeviceVersion: null, checks: [], allReady: true });
      await settle();
    });
    expect(screen.getByRole("dialog", { name: "Setup repair has finished" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Keep app open" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    expect(await closeWindow(shell)).toBe(true);
    expect(restoreDialog()).toBeInTheDocument();
  });

  it("an exit request during the repair dialog opens the restore dialog after it, with Cancel focused", async () => {
    const { shell, store, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    shell.answer("repair_setup", "manual");
    await act(async () => {
      void store.actions.repairSetup();
    });
    expect(await closeWindow(shell)).toBe(true);
    await act(async () => {
      shell.emit(QUIT_REQUESTED_EVENT, null);
    });
    expect(screen.getByRole("button", { name: "Keep app open" })).toHaveFocus();
    await user.click(screen.getByRole("button", { name: "Keep app open" }));
    expect(button("Cancel")).toHaveFocus();
  });

  it("is not intercepted outside the desktop shell", async () => {
    const { shell } = await renderApp({ inShell: false });
    expect(shell.closeHandlerCount()).toBe(0);
    await act(async () => {
      shell.emit(QUIT_REQUESTED_EVENT, null);
    });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("restore and quit", () => {
  it("stops the simulation, then destroys the window", async () => {
    const { shell, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    await closeWindow(shell);
    shell.answer("stop_simulation", "manual");
    await user.click(button("Restore and quit"));
    expect(button("Restoring\u2026")).toBeDisabled();
    expect(button("Quit without restoring")).toBeDisabled();
    expect(button("Cancel")).toBeDisabled();
    await act(async () => {
      shell.pending("stop_simulation").resolve(status());
      await settle();
    });
    expect(shell.destroyed).toBe(1);
  });

  it("when the stop fails keeps the window open with the error line, and a retry clears the line", async () => {
    const { shell, emitStatus, user, store } = await renderApp();
    emitStatus(activeStatus());
    await closeWindow(shell);
    shell.answer("stop_simulation", () => {
      throw "Device disconnected.";
    });
    await user.click(button("Restore and quit"));
    expect(within(restoreDialog()).getByRole("alert")).toHaveTextContent(STOP_FAILED);
    expect(button("Restore and quit")).toBeEnabled();
    expect(shell.destroyed).toBe(0);
    expect(store.getSnapshot().activity[0].title).toBe("Restore failed");

    shell.answer("stop_simulation", "manual");
    await user.click(button("Restore and quit"));
    expect(within(restoreDialog()).queryByRole("alert")).toBeNull();
  });

  it("when destroying the window fails shows the error and lets the user act again", async () => {
    const { shell, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    await closeWindow(shell);
    shell.answer("stop_simulation", () => status());
    shell.destroyFailure = "The window could not be closed.";
    await user.click(button("Restore and quit"));
    await act(settle);
    expect(within(restoreDialog()).getByRole("alert")).toHaveTextContent("The window could not be closed.");
    expect(button("Restore and quit")).toBeEnabled();
    expect(button("Quit without restoring")).toBeEnabled();

    // The location is restored now, so closing again goes through.
    shell.destroyFailure = null;
    await user.click(button("Cancel"));
    expect(await closeWindow(shell)).toBe(false);
  });

  it("Escape hides the dialog while the stop runs; its failure shows the next time", async () => {
    const { shell, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    await closeWindow(shell);
    shell.answer("stop_simulation", "manual");
    await user.click(button("Restore and quit"));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => {
      shell.pending("stop_simulation").reject("Device disconnected.");
      await settle();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    await closeWindow(shell);
    expect(within(restoreDialog()).getByRole("alert")).toHaveTextContent(STOP_FAILED);
  });

  it("Escape while the stop runs, then success, destroys the window", async () => {
    const { shell, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    await closeWindow(shell);
    shell.answer("stop_simulation", "manual");
    await user.click(button("Restore and quit"));
    await user.keyboard("{Escape}");
    await act(async () => {
      shell.pending("stop_simulation").resolve(status());
      await settle();
    });
    expect(shell.destroyed).toBe(1);
  });
});

describe("quit without restoring", () => {
  it("prepares the quit, then destroys the window", async () => {
    const { shell, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    await closeWindow(shell);
    shell.answer("prepare_quit_without_restore", "manual");
    await user.click(button("Quit without restoring"));
    expect(button("Quitting\u2026")).toBeDisabled();
    expect(shell.pending("prepare_quit_without_restore").args).toEqual({});
    await act(async () => {
      shell.pending("prepare_quit_without_restore").resolve(null);
      await settle();
    });
    expect(shell.destroyed).toBe(1);
  });

  it("a refusal shows its text, enables the buttons and keeps an earlier error line until then", async () => {
    const { shell, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    await act(async () => {
      shell.emit(QUIT_ERROR_EVENT, "Earlier failure.");
    });
    shell.answer("prepare_quit_without_restore", "manual");
    await user.click(button("Quit without restoring"));
    expect(within(restoreDialog()).getByRole("alert")).toHaveTextContent("Earlier failure.");
    await act(async () => {
      shell.pending("prepare_quit_without_restore").reject("An update is being installed.");
      await settle();
    });
    expect(within(restoreDialog()).getByRole("alert")).toHaveTextContent("An update is being installed.");
    expect(button("Quit without restoring")).toBeEnabled();
    expect(shell.destroyed).toBe(0);
  });

  it("a failed window destruction after it shows the error", async () => {
    const { shell, emitStatus, user } = await renderApp();
    emitStatus(activeStatus());
    await closeWindow(shell);
    shell.answer("prepare_quit_without_restore", () => null);
    shell.destroyFailure = "No window.";
    await user.click(button("Quit without restoring"));
    await act(settle);
    expect(within(restoreDialog()).getByRole("alert")).toHaveTextContent("No window.");
  });
});

describe("backend quit events", () => {
  it("a quit request opens the restore dialog", async () => {
    const { shell } = await renderApp();
    await act(async () => {
      shell.emit(QUIT_REQUESTED_EVENT, null);
    });
    expect(restoreDialog()).toBeInTheDocument();
  });

  it("a quit error opens the dialog with its text and ends a running action", async () => {
    const { shell, emitStatus, user } = await renderApp();
    emitStatus(activeStatus({ simulation: simulation() }));
    await closeWindow(shell);
    shell.answer("stop_simulation", "manual");
    await user.click(button("Restore and quit"));
    await user.keyboard("{Escape}");
    await act(async () => {
      shell.emit(QUIT_ERROR_EVENT, "Quorvane is already shutting down.");
    });
    expect(within(restoreDialog()).getByRole("alert")).toHaveTextContent("Quorvane is already shutting down.");
    expect(button("Restore and quit")).toBeEnabled();
  });

  it("a quit error with no location at stake says that Quorvane did not quit, and why", async () => {
    const { shell } = await renderApp();
    const why =
      "Quorvane did not quit because it was installing an app update. The update failed: The signed update could not be downloaded: reset";
    await act(async () => {
      shell.emit(QUIT_ERROR_EVENT, why);
    });
    const dialog = screen.getByRole("dialog", { name: "Quorvane did not quit" });
    expect(within(dialog).getByRole("alert")).toHaveTextContent(why);
    expect(within(dialog).getByText("Quorvane is still open")).toBeInTheDocument();
    expect(within(dialog).queryByText(/location request may still be active/)).toBeNull();
    expect(within(dialog).getByRole("button", { name: "Cancel" })).toBeEnabled();
  });

  it("the listeners go when the interface unmounts", async () => {
    const { shell, unmount } = await renderApp();
    unmount();
    await act(settle);
    expect(shell.closeHandlerCount()).toBe(0);
    expect(shell.listenerCount(QUIT_REQUESTED_EVENT)).toBe(0);
    expect(shell.listenerCount(QUIT_ERROR_EVENT)).toBe(0);
  });
});
