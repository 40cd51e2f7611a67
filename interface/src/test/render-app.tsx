import { act, render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { App } from "../app";
import { NativeDeviceClient } from "../device/device-client";
import type { DeviceStatus } from "../device/types";
import { AppStore, STATUS_EVENT } from "../store/app-store";
import { LocalStore, STORAGE_KEYS } from "../storage/local-store";
import { UpdateStore } from "../update/update-store";
import { FakeShell, installShell } from "./fake-shell";
import { report, status } from "./fixtures";
import { FakeVisibility, settle } from "./store-harness";

export interface RenderAppOptions {
  /** The status the phone reports to every refresh. */
  status?: DeviceStatus;
  /** Whether the page runs inside the desktop shell (default true). */
  inShell?: boolean;
  /** Leave the connection guide to open (it is marked as seen by default). */
  firstRun?: boolean;
  /** Scripts further answers (or leaves commands pending with "manual") before the interface starts. */
  script?: (shell: FakeShell) => void;
}

/** Renders the whole interface against a fake page bridge and waits for the start-up check. */
export async function renderApp(options: RenderAppOptions = {}) {
  if (!options.firstRun) localStorage.setItem(STORAGE_KEYS.onboarding, "complete");
  const shell = new FakeShell();
  shell.answer("configure_timeouts", () => null);
  shell.answer("environment_report", () => report());
  shell.answer("refresh_device", () => options.status ?? status());
  options.script?.(shell);
  if (options.inShell !== false) installShell(shell);
  const store = new AppStore({
    client: new NativeDeviceClient(shell),
    shell: options.inShell === false ? null : shell,
    storage: new LocalStore(() => localStorage),
    visibility: new FakeVisibility(),
    root: document.documentElement,
  });
  const updateStore = new UpdateStore(() => (options.inShell === false ? null : shell));
  const user = userEvent.setup();
  const utils = render(<App store={store} updateStore={updateStore} />);
  await act(settle);
  const emitStatus = (next: DeviceStatus) =>
    act(() => {
      shell.emit(STATUS_EVENT, next);
    });
  return { ...utils, shell, store, updateStore, user, emitStatus };
}
