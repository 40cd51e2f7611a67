// A stand-in for the desktop shell's page bridge: commands answer from a script the test controls,
// events are emitted by the test, close requests are raised by the test.
import type { CloseRequestEvent, QuorvaneShell, ShellChannel } from "../device/shell-bridge";

export interface Invocation {
  command: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
  settled: boolean;
}

type Answer = (args: Record<string, unknown>) => unknown;

class FakeChannel implements ShellChannel {
  private static nextId = 1;
  readonly id = FakeChannel.nextId++;
  onmessage: ((message: unknown) => void) | null = null;
  toJSON() {
    return `__quorvane_channel__:${this.id}`;
  }
}

export class FakeShell implements QuorvaneShell {
  readonly invocations: Invocation[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  private readonly closeHandlers = new Set<(event: CloseRequestEvent) => void>();
  private nextListenerId = 1;
  destroyed = 0;
  destroyFailure: string | null = null;
  readonly Channel = FakeChannel;

  /**
   * Scripts the answer of a command: a function (its return value resolves the call, a throw rejects it
   * with the thrown value) or "manual" to leave the call pending until the test settles it.
   */
  answer(command: string, answer: Answer | "manual"): void {
    if (answer === "manual") this.answers.delete(command);
    else this.answers.set(command, answer);
  }

  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: Invocation = {
        command,
        args,
        settled: false,
        resolve: (value) => {
          call.settled = true;
          resolve(value);
        },
        reject: (reason) => {
          call.settled = true;
          reject(reason);
        },
      };
      this.invocations.push(call);
      const answer = this.answers.get(command);
      if (!answer) return;
      try {
        call.resolve(answer(args));
      } catch (reason) {
        call.reject(reason);
      }
    });
  }

  /** Names of the commands invoked so far, in order. */
  commands(): string[] {
    return this.invocations.map((call) => call.command);
  }

  /** The oldest unsettled call of a command. */
  pending(command: string): Invocation {
    const call = this.invocations.find((entry) => entry.command === command && !entry.settled);
    if (!call) throw new Error(`no pending ${command}; invoked: ${this.commands().join(", ")}`);
    return call;
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<number> {
    const id = this.nextListenerId++;
    this.listeners.set(id, { event, handler });
    return id;
  }

  async unlisten(_event: string, listenerId: number): Promise<void> {
    this.listeners.delete(listenerId);
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((entry) => entry.event === event).length;
  }

  emit(event: string, payload: unknown): void {
    for (const entry of [...this.listeners.values()]) {
      if (entry.event === event) entry.handler(payload);
    }
  }

  async onCloseRequested(handler: (event: CloseRequestEvent) => void): Promise<() => Promise<void>> {
    this.closeHandlers.add(handler);
    return async () => {
      this.closeHandlers.delete(handler);
    };
  }

  closeHandlerCount(): number {
    return this.closeHandlers.size;
  }

  /** Raises a close request as the window would; the window is destroyed unless a handler prevents it. */
  requestClose(): boolean {
    let prevented = false;
    const event = { preventDefault: () => void (prevented = true) };
    for (const handler of [...this.closeHandlers]) handler(event);
    if (!prevented) this.destroyed += 1;
    return prevented;
  }

  async destroyWindow(): Promise<void> {
    if (this.destroyFailure !== null) throw this.destroyFailure;
    this.destroyed += 1;
  }
}

export function installShell(shell: FakeShell): () => void {
  window.__QUORVANE_SHELL__ = shell;
  return () => {
    delete window.__QUORVANE_SHELL__;
  };
}
