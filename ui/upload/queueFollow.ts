// What the worker follows besides the host: rows taken off the queue (they end, unless on the wire), and
// the session: a change of token keeps the old session's rows from going, a sign-out discards the rows
// waiting for their owner, and a confirmed sign-in brings back the owner's kept queue (and, after the
// page was started again under a running app, the run that was under way).

import type { HostHandover } from "./hostHandover";
import type { StatusChange } from "./uploadStore";
import type { UploadWorker, UploadWorkerDeps } from "./uploadWorker";

export interface QueueFollow {
  onStatusChanges: (changes: StatusChange[]) => void;
  onSession: () => void;
  /** Takes the session as it is now as the last one seen; answers its owner. */
  begin: () => string | undefined;
  /** Brings back the owner's kept rows, once per sign-in. */
  restore: (owner: string) => Promise<void>;
}

export function createQueueFollow(
  deps: Pick<UploadWorkerDeps, "store" | "persistence" | "session" | "recovery"> & {
    handover: HostHandover;
    settle: (id: string) => void;
    stopped: () => boolean;
    worker: () => UploadWorker;
  },
): QueueFollow {
  const { store, persistence, session, handover, settle } = deps;

  function onStatusChanges(changes: StatusChange[]) {
    const removed = changes.filter((change) => change.removed).map((change) => change.item.id);
    if (removed.length === 0) return;
    persistence.remove(removed);
    const taken = removed.filter((id) => handover.isHanded(id));
    if (taken.length > 0) void handover.takeBack(taken);
    for (const id of removed) {
      // A row on the wire goes on: its run learns of its outcome all the same (see finish).
      if (!handover.isOnWire(id)) settle(id);
    }
  }

  const restoredFor = new Set<string>();
  let recoveryHandled = false;
  let lastToken = session.token();
  let lastOwner = session.owner();

  async function restore(owner: string) {
    if (restoredFor.has(owner)) return;
    restoredFor.add(owner);
    const items = await persistence.load(owner);
    if (deps.stopped() || session.owner() !== owner) return;
    const present = store.getState().rows;
    store.getState().addToQueue(items.filter((item) => !present.has(item.id)));
    const recovered = !recoveryHandled && deps.recovery?.() !== undefined;
    recoveryHandled = true;
    if (recovered && items.some((item) => item.status === "interrupted")) {
      // The user did not stop this run: the window's page went away under it. It goes on by itself.
      void deps.worker().resumeUploads();
    }
  }

  function onSession() {
    const token = session.token();
    const owner = session.owner();
    if (token !== lastToken) {
      // Rows queued in the old session are not sent in the new one; what the host holds comes back.
      void handover.takeBack().then(() => handover.pump());
    }
    if (lastOwner && lastToken !== null && token === null) {
      // The owner's sign-out discards the rows that were waiting for them.
      const gone = lastOwner;
      restoredFor.delete(gone);
      store.getState().removeWhere((item) => item.status === "interrupted" && item.owner === gone);
    }
    lastToken = token;
    lastOwner = owner;
    if (owner && session.confirmed()) void restore(owner);
  }

  return {
    onStatusChanges,
    onSession,
    begin() {
      lastToken = session.token();
      lastOwner = session.owner();
      return lastOwner;
    },
    restore,
  };
}
