// The waits of rows put back after a transient failure (how long is retryPolicy.ts's to say): at most one
// per row, and the row comes due again when it ends, if the worker still has it.

export interface RetryTimers {
  /** Waits `delay` ms before the row comes due again, in place of any earlier wait of it. */
  wait: (id: string, delay: number) => void;
  clear: (id: string) => void;
  clearAll: () => void;
}

export function createRetryTimers(deps: { has(id: string): boolean; due(id: string): void }): RetryTimers {
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  return {
    wait(id, delay) {
      const earlier = timers.get(id);
      if (earlier !== undefined) clearTimeout(earlier);
      timers.set(
        id,
        setTimeout(() => {
          timers.delete(id);
          if (!deps.has(id)) return;
          deps.due(id);
        }, delay),
      );
    },
    clear(id) {
      const timer = timers.get(id);
      if (timer !== undefined) clearTimeout(timer);
      timers.delete(id);
    },
    clearAll() {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    },
  };
}
