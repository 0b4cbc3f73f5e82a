// Whether the upload queue is on disk. The host tells each change ("queue-saving"); the page asks once at
// start, since a page loaded again after its process died would not know of a fault told before it.

import { onHostEvent, type QueueSaving } from "../host/events";
import { invokeCommand } from "../host/invoke";

export const SAVED: QueueSaving = { saved: true, filesAtRisk: 0 };
/** The bar's second sentence, after the cause. */
export const AT_RISK_TEXT = "Files not yet sent will be lost if the app is closed.";

let current: QueueSaving = SAVED;
const listeners = new Set<(state: QueueSaving) => void>();
let following = false;

function take(state: QueueSaving) {
  if (state.saved === current.saved && state.cause === current.cause && state.filesAtRisk === current.filesAtRisk)
    return;
  current = state;
  for (const listener of listeners) listener(state);
}

function follow() {
  if (following) return;
  following = true;
  onHostEvent("queue-saving", take);
  invokeCommand<QueueSaving>("plugin:upload_queue|saving").then(
    (state) => {
      if (state && typeof state.saved === "boolean") take(state);
    },
    () => {},
  );
}

export function queueSaving(): QueueSaving {
  follow();
  return current;
}

/** Calls `listener` at each change; answers the unsubscribe. */
export function onQueueSavingChange(listener: (state: QueueSaving) => void): () => void {
  follow();
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Tells of a state the page learnt itself (a load's answer, a command that failed for this reason). */
export function noteQueueSaving(state: QueueSaving): void {
  take(state);
}
