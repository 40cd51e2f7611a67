import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import type { ShellChannel } from "../device/shell-bridge";
import type { DeviceStatus } from "../device/types";
import { FakeShell, type Invocation } from "../test/fake-shell";
import { report, status } from "../test/fixtures";
import { renderApp } from "../test/render-app";
import { settle } from "../test/store-harness";
import { UpdateSettingsCard } from "./update-settings-card";
import { UpdateProvider } from "./update-provider";
import { UpdateStore, type UpdateMetadata } from "./update-store";

const METADATA: UpdateMetadata = {
  version: "0.5.0",
  currentVersion: "0.4.0",
  body: "Faster routes.\nFewer restarts.",
  date: null,
};

function withUpdate(answer: () => unknown = () => METADATA) {
  return { script: (shell: FakeShell) => shell.answer("check_for_app_update", answer) };
}

const prompt = () => screen.getByRole("region", { name: /Quorvane/ });

/** The Settings page's update card beside the page, on the same update store. */
function settingsCard(store: UpdateStore) {
  render(
    <UpdateProvider store={store}>
      <UpdateSettingsCard />
    </UpdateProvider>,
  );
  return screen.getByRole("region", { name: "App updates" });
}

async function emitChannel(shell: FakeShell, message: unknown) {
  const channel = shell.pending("install_app_update").args.onEvent as ShellChannel;
  await act(async () => {
    channel.onmessage?.(message);
  });
}

describe("update prompt", () => {
  it("the silent check at start offers a found update, with its notes", async () => {
    const { shell } = await renderApp(withUpdate());
    expect(shell.commands().filter((name) => name === "check_for_app_update")).toHaveLength(1);
    const panel = prompt();
    expect(within(panel).getByRole("heading", { name: "Quorvane 0.5.0 is ready" })).toBeInTheDocument();
    expect(within(panel).getByText("Update available")).toBeInTheDocument();
    expect(within(panel).getByText("Install the signed update now. Quorvane will restart when it is ready.")).toBeInTheDocument();
    expect(panel.querySelector(".update-release-notes")).toHaveTextContent("Faster routes. Fewer restarts.", {
      normalizeWhitespace: true,
    });
    expect(within(panel).getByRole("button", { name: "Update now" })).toBeEnabled();
    // Outside the workspace: inside its layout boundary the fixed panel would be placed in it.
    expect(panel.closest(".frame-overlays")).not.toBeNull();
    expect(panel.closest(".app-workspace")).toBeNull();
  });

  it("a silent check that finds nothing shows nothing", async () => {
    await renderApp(withUpdate(() => null));
    expect(screen.queryByRole("region", { name: /Quorvane/ })).toBeNull();
  });

  it("a silent check that fails stays quiet", async () => {
    await renderApp(
      withUpdate(() => {
        throw "Quorvane could not check the HTTPS update feed: offline";
      }),
    );
    expect(screen.queryByRole("region", { name: /Quorvane/ })).toBeNull();
  });

  it.each(["Later", "Remind me about this update later"])("%s hides the prompt", async (name) => {
    const { user } = await renderApp(withUpdate());
    await user.click(within(prompt()).getByRole("button", { name }));
    expect(screen.queryByRole("region", { name: /Quorvane/ })).toBeNull();
  });

  it.each<[string, DeviceStatus]>([
    ["a restore is required", status({ phase: "error", restoreRequired: true })],
    ["a device operation runs", status({ phase: "preparingDeveloperServices" })],
    ["a device check runs", status({ phase: "deviceDetected" })],
  ])("Update now is disabled while %s, and says why", async (_name, blocking) => {
    const { emitStatus } = await renderApp(withUpdate());
    emitStatus(blocking);
    const panel = prompt();
    expect(within(panel).getByRole("button", { name: "Update now" })).toBeDisabled();
    expect(
      within(panel).getByText("Restore the iPhone\u2019s real location and wait for device work to finish before updating."),
    ).toBeInTheDocument();
  });

  it("Update now is disabled while a setup repair runs", async () => {
    const { shell, store } = await renderApp(withUpdate());
    shell.answer("repair_setup", "manual");
    await act(async () => {
      void store.actions.repairSetup();
    });
    expect(within(prompt()).getByRole("button", { name: "Update now" })).toBeDisabled();
  });

  it("installs with progress: unknown size, then a percentage, then installing", async () => {
    const { shell, user } = await renderApp(withUpdate());
    await user.click(within(prompt()).getByRole("button", { name: "Update now" }));
    const dialog = screen.getByRole("alertdialog", { name: "Downloading Quorvane 0.5.0\u2026" });
    expect(screen.queryByRole("region", { name: /Quorvane/ })).toBeNull();
    expect(within(dialog).queryByRole("button")).toBeNull();
    expect(dialog).toHaveFocus();

    const bar = within(dialog).getByRole("progressbar");
    expect(bar).toHaveClass("is-indeterminate");
    expect(bar).not.toHaveAttribute("aria-valuenow");
    expect(within(dialog).getByText("0 MB downloaded")).toBeInTheDocument();

    await emitChannel(shell, { event: "Started", data: { contentLength: null } });
    await emitChannel(shell, { event: "Progress", data: { chunkLength: 2_097_152 } });
    expect(within(dialog).getByText("2 MB downloaded")).toBeInTheDocument();
    expect(bar).toHaveAttribute("aria-label", "2 MB downloaded");

    await emitChannel(shell, { event: "Started", data: { contentLength: 10_485_760 } });
    await emitChannel(shell, { event: "Progress", data: { chunkLength: 3_145_728 } });
    expect(bar).not.toHaveClass("is-indeterminate");
    expect(bar).toHaveAttribute("aria-valuenow", "50");
    expect(bar.querySelector("span")).toHaveStyle({ width: "50%" });
    expect(within(dialog).getByText("50%")).toBeInTheDocument();

    await emitChannel(shell, { event: "Finished" });
    expect(screen.getByRole("alertdialog", { name: "Installing and restarting\u2026" })).toBeInTheDocument();
    expect(screen.getByText("Download verified. Starting the installer.")).toBeInTheDocument();
  });

  it("Escape does not close the progress dialog", async () => {
    const { user } = await renderApp(withUpdate());
    await user.click(within(prompt()).getByRole("button", { name: "Update now" }));
    await user.keyboard("{Escape}");
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
  });

  it("a failed install offers Try again with the error, and Try again checks anew", async () => {
    const { shell, user } = await renderApp(withUpdate());
    await user.click(within(prompt()).getByRole("button", { name: "Update now" }));
    await act(async () => {
      shell.pending("install_app_update").reject("The signed update could not be downloaded: reset by peer");
      await settle();
    });
    const panel = prompt();
    expect(within(panel).getByRole("heading", { name: "Quorvane could not finish the update" })).toBeInTheDocument();
    expect(within(panel).getByText("Update check needs attention")).toBeInTheDocument();
    expect(within(panel).getByText("Check your internet connection, then try again.")).toBeInTheDocument();
    expect(within(panel).getByText("The signed update could not be downloaded: reset by peer").tagName).toBe("CODE");
    expect(within(panel).queryByRole("button", { name: "Update now" })).toBeNull();

    await user.click(within(panel).getByRole("button", { name: "Try again" }));
    expect(shell.commands().filter((name) => name === "check_for_app_update")).toHaveLength(2);
    expect(within(prompt()).getByRole("button", { name: "Update now" })).toBeEnabled();
  });

  it("a failed install leaves the page's device check as it was: nothing was refused", async () => {
    const { shell, user } = await renderApp(withUpdate());
    const reports = () => shell.commands().filter((name) => name === "environment_report").length;
    const before = reports();
    await user.click(within(prompt()).getByRole("button", { name: "Update now" }));
    await act(async () => {
      shell.pending("install_app_update").reject("The signed update could not be downloaded: reset by peer");
      await settle();
    });
    expect(reports()).toBe(before);
    expect(document.querySelector(".topbar-status")).toHaveTextContent("Ready");
  });
});

describe("an installation this user cannot replace", () => {
  it("says who must update, offers no retry, and does not call the check failed", async () => {
    const refusal =
      "The signed update could not be downloaded: This user cannot replace the installed files of Quorvane in /opt/quorvane " +
      "(Permission denied). The update must come from whoever installed Quorvane.";
    const { shell, updateStore, user } = await renderApp(withUpdate());
    await user.click(within(prompt()).getByRole("button", { name: "Update now" }));
    await act(async () => {
      shell.pending("install_app_update").reject(refusal);
      await settle();
    });
    const panel = prompt();
    expect(within(panel).getByText("Signed app update")).toBeInTheDocument();
    expect(within(panel).getByRole("heading", { name: "Quorvane could not finish the update" })).toBeInTheDocument();
    expect(within(panel).getByText("The update must come from whoever installed Quorvane.")).toBeInTheDocument();
    expect(within(panel).getByText(refusal).tagName).toBe("CODE");
    for (const wrong of ["Update check needs attention", "Check your internet connection, then try again."]) {
      expect(within(panel).queryByText(wrong)).toBeNull();
    }
    expect(within(panel).queryByRole("button", { name: "Try again" })).toBeNull();
    expect(within(panel).getByRole("button", { name: "Later" })).toBeEnabled();

    const card = settingsCard(updateStore);
    expect(within(card).getByText("Quorvane 0.5.0 is available.")).toBeInTheDocument();
    expect(within(card).queryByText("The last update check did not complete.")).toBeNull();
    expect(within(card).getByText(refusal).tagName).toBe("CODE");
  });
});

describe("an update installed while Quorvane did not restart", () => {
  it("says the update is installed and takes effect on reopening, in the prompt and in Settings", async () => {
    const { shell, updateStore, user } = await renderApp(withUpdate());
    await user.click(within(prompt()).getByRole("button", { name: "Update now" }));
    await act(async () => {
      shell.pending("install_app_update").resolve({ installedVersion: "0.5.0" });
      await settle();
    });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    const panel = prompt();
    expect(within(panel).getByRole("heading", { name: "Quorvane 0.5.0 is installed" })).toBeInTheDocument();
    expect(within(panel).getByText("Update installed")).toBeInTheDocument();
    expect(within(panel).getByText("The update takes effect when you reopen Quorvane.")).toBeInTheDocument();
    expect(within(panel).queryByText("Quorvane could not finish the update")).toBeNull();
    expect(within(panel).queryByRole("button", { name: "Update now" })).toBeNull();
    expect(within(panel).queryByRole("button", { name: "Try again" })).toBeNull();

    const card = settingsCard(updateStore);
    expect(
      within(card).getByText("Quorvane 0.5.0 is installed and takes effect when you reopen Quorvane."),
    ).toBeInTheDocument();

    await user.click(within(panel).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("region", { name: /Quorvane/ })).toBeNull();
  });
});

describe("a page rebuilt while an install runs", () => {
  const HELD = "Quorvane is closing or installing an app update. Wait for it to finish, then try again.";
  // The device commands are refused while the install holds the backend; the check finds the install.
  const rebuilt = {
    script: (shell: FakeShell) => {
      shell.answer("check_for_app_update", () => ({ installingVersion: "0.5.0" }));
      shell.answer("install_app_update", "manual");
      for (const command of ["refresh_device", "environment_report", "configure_timeouts"]) {
        shell.answer(command, () => {
          throw HELD;
        });
      }
    },
  };

  it("shows the download with its progress, then the install, and says why no iPhone was checked", async () => {
    const { shell, updateStore } = await renderApp(rebuilt);
    expect(shell.pending("install_app_update").args).toMatchObject({ follow: true });
    await emitChannel(shell, { event: "Started", data: { contentLength: 10_485_760 } });
    await emitChannel(shell, { event: "Progress", data: { chunkLength: 5_242_880 } });
    const dialog = await screen.findByRole("alertdialog", { name: "Downloading Quorvane 0.5.0\u2026" });
    expect(within(dialog).getByRole("progressbar")).toHaveAttribute("aria-valuenow", "50");
    expect(within(dialog).getByText("50%")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Update now" })).toBeNull();
    expect(screen.queryByText("No iPhone connected")).toBeNull();
    expect(document.querySelector(".topbar-device")).toHaveTextContent("iPhone not checked");
    expect(screen.getAllByText(HELD).length).toBeGreaterThan(0);

    const card = settingsCard(updateStore);
    expect(within(card).getByText("Quorvane 0.5.0 is being installed.")).toBeInTheDocument();
    expect(within(card).getByRole("button", { name: "Check for updates" })).toBeDisabled();

    await emitChannel(shell, { event: "Finished" });
    expect(await screen.findByRole("alertdialog", { name: "Installing and restarting\u2026" })).toBeInTheDocument();
    expect(screen.getByText("Download verified. Starting the installer.")).toBeInTheDocument();
  });

  // Its start-up check was refused while the install held the backend: once the install it follows has
  // ended without a restart, the check is made, once, and the page learns the phone and its services.
  it.each<[string, (install: Invocation) => void]>([
    ["the download fails", (install) => install.reject("The signed update could not be downloaded: reset by peer")],
    ["the update is installed and the restart refused", (install) => install.resolve({ installedVersion: "0.5.0" })],
  ])("when %s, makes the device check that was refused", async (_name, end) => {
    const { shell } = await renderApp(rebuilt);
    const reports = () => shell.commands().filter((name) => name === "environment_report").length;
    const refused = reports();
    expect(document.querySelector(".topbar-device")).toHaveTextContent("iPhone not checked");
    shell.answer("configure_timeouts", () => null);
    shell.answer("environment_report", () => report());
    shell.answer("refresh_device", () => status());

    await act(async () => {
      end(shell.pending("install_app_update"));
      await settle();
    });
    expect(reports()).toBe(refused + 1);
    expect(document.querySelector(".topbar-status")).toHaveTextContent("Ready");
    expect(document.querySelector(".topbar-device")).toHaveTextContent("Test iPhone");
    expect(screen.getByRole("button", { name: "Start fixed" })).toBeEnabled();
  });

  // The install ended before this page's check reached it (or the check had asked the feed before the
  // install began): the check answers what it found, and no install is under way any more. In either
  // order of that answer and the device check's refusal, the device check is made again, once.
  it.each<[string, "refusal first" | "answer first", (check: Invocation) => void]>([
    ["the update offered again", "refusal first", (check) => check.resolve(METADATA)],
    ["the update offered again", "answer first", (check) => check.resolve(METADATA)],
    ["no update", "refusal first", (check) => check.resolve(null)],
    ["the update installed", "answer first", (check) => check.resolve({ installedVersion: "0.5.0" })],
    ["a failed check", "refusal first", (check) => check.reject("Quorvane could not check the HTTPS update feed: timeout")],
  ])("when the check finds %s (%s), makes the device check that was refused", async (_name, order, answer) => {
    const { shell } = await renderApp({
      script: (shell) => {
        shell.answer("check_for_app_update", "manual");
        for (const command of ["refresh_device", "environment_report", "configure_timeouts"]) {
          if (order === "answer first") shell.answer(command, "manual");
          else
            shell.answer(command, () => {
              throw HELD;
            });
        }
      },
    });
    const reports = () => shell.commands().filter((name) => name === "environment_report").length;
    // The check waits for its timeouts before it asks for the report and the status, then is refused.
    const refuse = async () => {
      await act(async () => {
        shell.pending("configure_timeouts").reject(HELD);
        await settle();
      });
      const held = [shell.pending("environment_report"), shell.pending("refresh_device")];
      done();
      await act(async () => {
        for (const call of held) call.reject(HELD);
        await settle();
      });
    };
    const done = () => {
      shell.answer("configure_timeouts", () => null);
      shell.answer("environment_report", () => report());
      shell.answer("refresh_device", () => status());
    };
    if (order === "refusal first") done();
    await act(async () => {
      answer(shell.pending("check_for_app_update"));
      await settle();
    });
    if (order === "answer first") await refuse();
    expect(reports()).toBe(2);
    expect(shell.commands().filter((name) => name === "install_app_update")).toHaveLength(0);
    expect(document.querySelector(".topbar-status")).toHaveTextContent("Ready");
    expect(document.querySelector(".topbar-device")).toHaveTextContent("Test iPhone");
    expect(screen.getByRole("button", { name: "Start fixed" })).toBeEnabled();
  });

  it("a page whose device check was not refused makes it once, whatever the check finds", async () => {
    const { shell } = await renderApp(withUpdate(() => null));
    expect(shell.commands().filter((name) => name === "environment_report")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Start fixed" })).toBeEnabled();
  });

  it("when the download fails, shows the failure and offers a new check, not the update", async () => {
    const { shell } = await renderApp(rebuilt);
    await emitChannel(shell, { event: "Started", data: { contentLength: 10 } });
    await act(async () => {
      shell.pending("install_app_update").reject("The signed update could not be downloaded: reset by peer");
      await settle();
    });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    const panel = prompt();
    expect(within(panel).getByRole("heading", { name: "Quorvane could not finish the update" })).toBeInTheDocument();
    expect(within(panel).getByText("The signed update could not be downloaded: reset by peer").tagName).toBe("CODE");
    expect(within(panel).getByRole("button", { name: "Try again" })).toBeEnabled();
    expect(within(panel).queryByRole("button", { name: "Update now" })).toBeNull();
    expect(shell.commands().filter((name) => name === "check_for_app_update")).toHaveLength(1);
  });
});

describe("update settings card", () => {
  async function renderCard(inShell = true) {
    const shell = new FakeShell();
    shell.answer("check_for_app_update", "manual");
    const store = new UpdateStore(() => (inShell ? shell : null));
    const user = userEvent.setup();
    render(
      <UpdateProvider store={store}>
        <UpdateSettingsCard />
      </UpdateProvider>,
    );
    return { shell, store, user, card: screen.getByRole("region", { name: "App updates" }) };
  }

  async function answerCheck(shell: FakeShell, outcome: { value: unknown } | { reject: unknown }) {
    await act(async () => {
      const call = shell.pending("check_for_app_update");
      if ("value" in outcome) call.resolve(outcome.value);
      else call.reject(outcome.reject);
      await settle();
    });
  }

  it("before any check says updates are checked at start", async () => {
    const { card } = await renderCard();
    expect(within(card).getByText("Quorvane checks for signed updates when it opens.")).toBeInTheDocument();
    expect(within(card).getByRole("button", { name: "Check for updates" })).toBeEnabled();
  });

  it("a manual check that finds nothing says the app is up to date with its own version", async () => {
    const { card, shell, user } = await renderCard();
    await user.click(within(card).getByRole("button", { name: "Check for updates" }));
    const button = within(card).getByRole("button", { name: "Checking\u2026" });
    expect(button).toBeDisabled();
    expect(button.querySelector(".spin")).not.toBeNull();
    await user.click(button);
    expect(shell.commands()).toEqual(["check_for_app_update"]);
    await answerCheck(shell, { value: null });
    expect(within(card).getByText("Quorvane 0.4.0 is up to date.")).toBeInTheDocument();
  });

  it("a found update can be viewed again after the prompt was put off", async () => {
    const { card, shell, store, user } = await renderCard();
    await user.click(within(card).getByRole("button", { name: "Check for updates" }));
    await answerCheck(shell, { value: METADATA });
    expect(within(card).getByText("Quorvane 0.5.0 is available.")).toBeInTheDocument();
    act(() => store.hideUpdatePrompt());
    await user.click(within(card).getByRole("button", { name: "View update" }));
    expect(store.getSnapshot().promptVisible).toBe(true);
  });

  it("a failed check is described with its technical details", async () => {
    const { card, shell, user } = await renderCard();
    await user.click(within(card).getByRole("button", { name: "Check for updates" }));
    await answerCheck(shell, { reject: "Quorvane could not check the HTTPS update feed: offline" });
    expect(within(card).getByText("The last update check did not complete.")).toBeInTheDocument();
    expect(within(card).getByText("Technical details")).toBeInTheDocument();
    expect(within(card).getByText("Quorvane could not check the HTTPS update feed: offline")).toBeInTheDocument();
  });

  it("outside the desktop app explains where updates work and cannot check", async () => {
    const { card } = await renderCard(false);
    expect(within(card).getByText("Automatic updates are available in the installed desktop app.")).toBeInTheDocument();
    expect(within(card).getByRole("button", { name: "Check for updates" })).toBeDisabled();
  });
});

describe("outside the desktop shell", () => {
  it("no check is sent and no prompt shows", async () => {
    const { shell } = await renderApp({ inShell: false });
    expect(shell.commands()).not.toContain("check_for_app_update");
    expect(screen.queryByRole("region", { name: /Quorvane/ })).toBeNull();
  });
});
