// Why the host loaded this page: the page's process may die (out of memory, a driver fault) or stop answering,
// and the host then loads the interface again as a new page. It says why in `window.__tarnwickRecovery`,
// set before any script of the page runs: null on an ordinary start.

export type RecoveryReason = "crashed" | "out-of-memory" | "unresponsive";

export interface PageRecovery {
  /** A RecoveryReason, or one this interface does not know yet (it is logged as given). */
  reason: string;
}

/** Why the host loaded this page again, or null when this is an ordinary start. */
export function pageRecovery(): PageRecovery | null {
  const value = typeof window === "undefined" ? undefined : window.__tarnwickRecovery;
  return value && typeof value.reason === "string" ? value : null;
}

const WHY: Record<string, string> = {
  crashed: "its page process crashed",
  "out-of-memory": "its page process ran out of memory",
  unresponsive: "it had stopped responding",
};

/** Writes one console line saying why the window was reloaded; nothing on an ordinary start. */
export function announceRecovery(recovery: PageRecovery | null = pageRecovery()): void {
  if (!recovery) return;
  console.warn(
    `The window was reloaded because ${WHY[recovery.reason] ?? `of "${recovery.reason}"`} (reason: ${recovery.reason})`,
  );
}
