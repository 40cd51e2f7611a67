/**
 * State held outside React that components read with `useStoreState`. A subclass changes it with
 * `setState`, or assigns `state` and calls `notify` when work must happen between the two.
 */
export class ExternalStore<S> {
  private readonly listeners = new Set<() => void>();

  constructor(protected state: S) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  readonly getSnapshot = (): S => this.state;

  protected setState(next: S): void {
    this.state = next;
    this.notify();
  }

  protected notify(): void {
    // Over a copy: a listener subscribed while the round runs is called from the next round on.
    for (const listener of [...this.listeners]) listener();
  }
}
