// The script bridge the desktop shell injects into the page. Outside the shell it is absent.

export interface ShellChannel {
  readonly id: number;
  onmessage: ((message: unknown) => void) | null;
  toJSON(): string;
}

export interface CloseRequestEvent {
  preventDefault(): void;
}

export interface QuorvaneShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, listenerId: number): Promise<void>;
  Channel: new () => ShellChannel;
  onCloseRequested(handler: (event: CloseRequestEvent) => void): Promise<() => Promise<void>>;
  destroyWindow(): Promise<void>;
}

declare global {
  interface Window {
    __QUORVANE_SHELL__?: QuorvaneShell;
  }
}

export function isDesktopShell(): boolean {
  return typeof window !== "undefined" && typeof window.__QUORVANE_SHELL__ === "object";
}

/** The shell bridge, or null outside the desktop shell. */
export function getShell(): QuorvaneShell | null {
  return isDesktopShell() ? (window.__QUORVANE_SHELL__ ?? null) : null;
}

/**
 * Listens to an application event and returns a function that stops listening. Registration completes
 * asynchronously; stopping before it completes removes the late listener as soon as it exists.
 */
export function listenToShellEvent(
  shell: QuorvaneShell,
  event: string,
  handler: (payload: unknown) => void,
): () => void {
  let stopped = false;
  let listenerId: number | null = null;
  shell.listen(event, (payload) => {
    if (!stopped) handler(payload);
  }).then(
    (id) => {
      listenerId = id;
      if (stopped) void shell.unlisten(event, id).catch(() => undefined);
    },
    () => undefined,
  );
  return () => {
    if (stopped) return;
    stopped = true;
    if (listenerId !== null) void shell.unlisten(event, listenerId).catch(() => undefined);
  };
}
