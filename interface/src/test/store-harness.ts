import { NativeDeviceClient, type DeviceClient } from "../device/device-client";
import { AppStore } from "../store/app-store";
import type { PageVisibility } from "../store/page-visibility";
import { LocalStore } from "../storage/local-store";
import { FakeShell } from "./fake-shell";
import { report, status } from "./fixtures";

export class FakeVisibility implements PageVisibility {
  visible = true;
  private readonly listeners = new Set<() => void>();
  isVisible() {
    return this.visible;
  }
  subscribe(onChange: () => void) {
    this.listeners.add(onChange);
    return () => void this.listeners.delete(onChange);
  }
  set(visible: boolean) {
    this.visible = visible;
    for (const listener of [...this.listeners]) listener();
  }
}

// Taken before any test fakes the timers: settle() needs the real one.
const realSetImmediate = (globalThis as unknown as { setImmediate: (callback: () => void) => unknown })
  .setImmediate;

/**
 * Lets every pending promise callback run, however long its chain of awaits: the next macrotask
 * starts only once the microtask queue is empty. Timers the code under test sets stay pending.
 */
export function settle(): Promise<void> {
  return new Promise((resolve) => realSetImmediate(() => resolve()));
}

export interface Harness {
  shell: FakeShell;
  store: AppStore;
  visibility: FakeVisibility;
  storage: LocalStore;
  root: HTMLElement;
  state: () => ReturnType<AppStore["getSnapshot"]>;
}

export interface HarnessOptions {
  /** Stored values to place in local storage before the store is created. */
  stored?: Record<string, string>;
  /** Leave refresh_device unanswered (the default answers with a ready status). */
  manualRefresh?: boolean;
  storage?: LocalStore;
  client?: (shell: FakeShell) => DeviceClient;
  withShell?: boolean;
  start?: boolean;
}

/** A store wired to a fake page bridge that answers every command with a ready phone. */
export function createHarness(options: HarnessOptions = {}): Harness {
  localStorage.clear();
  for (const [key, value] of Object.entries(options.stored ?? {})) localStorage.setItem(key, value);
  const shell = new FakeShell();
  shell.answer("configure_timeouts", () => null);
  shell.answer("environment_report", () => report());
  if (!options.manualRefresh) shell.answer("refresh_device", () => status());
  const visibility = new FakeVisibility();
  const storage = options.storage ?? new LocalStore(() => localStorage);
  const root = document.createElement("div");
  const store = new AppStore({
    client: options.client ? options.client(shell) : new NativeDeviceClient(shell),
    shell: options.withShell === false ? null : shell,
    storage,
    visibility,
    root,
  });
  if (options.start !== false) store.start();
  return { shell, store, visibility, storage, root, state: () => store.getSnapshot() };
}
