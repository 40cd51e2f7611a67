import { useLayoutEffect, useRef, useState } from "react";

type Callbacks = Record<string, (...args: never[]) => unknown>;

/**
 * The same functions at every render, each calling the one given at the latest render: memoised
 * parts of a page then keep their props while their handlers still see the page's current state.
 * The keys are those of the first render.
 */
export function useStableCallbacks<T extends Callbacks>(callbacks: T): T {
  const latest = useRef(callbacks);
  useLayoutEffect(() => {
    latest.current = callbacks;
  });
  const [stable] = useState(() => {
    const calls: Record<string, (...args: never[]) => unknown> = {};
    for (const key of Object.keys(callbacks)) {
      calls[key] = (...args: never[]) => latest.current[key](...args);
    }
    return calls as T;
  });
  return stable;
}
