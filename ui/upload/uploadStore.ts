import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";

/**
 * "interrupted": the app stopped (closed, crashed, killed) before the row was sent; it waits for its user
 * to press Resume or Discard.
 */
export type QueueStatus = "pending" | "uploading" | "completed" | "error" | "interrupted";

/** One file waiting for, being, or having been uploaded. */
export interface QueueItem {
  id: string;
  file: File;
  patientId: string;
  patientName: string;
  status: QueueStatus;
  /** Set only with status "error": the text shown for the failure. */
  error?: string;
  /** While "uploading": how much of the request body the host has sent, 0 to 100 (whole percent). */
  progress?: number;
  /** While "uploading": bytes per second over the last seconds, once known. */
  speed?: number;
  /** While "uploading": bytes of the file not sent yet. */
  remaining?: number;
  /** Who queued it (lower-cased e-mail); a kept row is shown and sent only for that user. */
  owner?: string;
  /** When the row was queued (ms since the epoch). */
  addedAt?: number;
  /** When the row's first try began (ms since the epoch); a lost answer is looked for from then on. */
  startedAt?: number;
  /**
   * The service may hold the file already: the row was being sent, or waiting to be, when the app stopped,
   * or a try failed after the whole body had gone out. It is looked up before it is sent again.
   */
  wasInFlight?: boolean;
  /** Tries made so far (automatic retries count; a retry by hand starts again from none). */
  tries?: number;
  /** While "pending" after a failed try: when the next try is due (ms since the epoch). */
  retryAt?: number;
  /** The size the user chose the file at; what is sent must be exactly that long. */
  size?: number;
  /** The watched folder the file came from (its name), for a file no one dropped. */
  source?: string;
  /** The file's key in the host's ledger of watched files: queued once, it is never offered again. */
  watchKey?: string;
}

export type QueueChanges = Partial<Omit<QueueItem, "id">>;

/** The rows of the run in progress: those sent or to be sent since the queue last had nothing to send. */
export interface RunTally {
  /** Rows of the run (removed rows leave it). */
  rows: number;
  /** Rows of the run that ended: uploaded, or failed for good. */
  ended: number;
  /** Rows of the run still waiting or on the wire. */
  active: number;
  /** Bytes of the run not sent yet. */
  bytesLeft: number;
  /** Bytes per second of every row on the wire together, as far as known (0 until then). */
  speed: number;
}

/** A row whose status changed, and what it was before (undefined: the row is new); or a row taken away. */
export interface StatusChange {
  item: QueueItem;
  from: QueueStatus | undefined;
  removed?: true;
}

/**
 * The page-wide upload queue. Its cost per change does not depend on how many rows it holds: rows are kept
 * by id, counts and the run's tally are kept as rows change, and the order changes only when rows come or
 * go. It survives sign-out; rows of files the host granted are also kept on disk (queuePersistence.ts).
 */
export interface UploadState {
  /** Row ids in queue order (oldest first); a new array only when rows are added or removed. */
  order: readonly string[];
  /** The rows by id; a changed row is a new object, an unchanged one keeps its identity. */
  rows: ReadonlyMap<string, QueueItem>;
  /** How many rows have each status. */
  counts: Readonly<Record<QueueStatus, number>>;
  run: RunTally;
  /** Counts the changes: views that show many rows redraw when it moves. */
  revision: number;
  /** Sending is paused by the user: nothing is on the wire, and the rows waiting show "Paused". */
  paused: boolean;
  setPaused: (paused: boolean) => void;
  /** Appends the items, in their order, after the existing ones. */
  addToQueue: (items: QueueItem[]) => void;
  /** Merges the changes into the row with that id; an id not in the queue changes nothing. */
  updateItem: (id: string, changes: QueueChanges) => void;
  /** Several rows' changes at once: the views hear of them as one change. */
  updateItems: (changes: ReadonlyArray<readonly [string, QueueChanges]>) => void;
  removeFromQueue: (id: string) => void;
  /** Removes every item whose status is "completed". */
  clearCompleted: () => void;
  /** Removes every row the predicate picks. */
  removeWhere: (pick: (item: QueueItem) => boolean) => void;
}

export type UploadStore = StoreApi<UploadState> & {
  /** Hears every status change (new rows included), right after the change. Answers the unsubscribe. */
  onStatusChange: (listener: (changes: StatusChange[]) => void) => () => void;
};

const ACTIVE: ReadonlySet<QueueStatus> = new Set(["pending", "uploading"]);
const ENDED: ReadonlySet<QueueStatus> = new Set(["completed", "error"]);

const noCounts = (): Record<QueueStatus, number> => ({
  pending: 0,
  uploading: 0,
  completed: 0,
  error: 0,
  interrupted: 0,
});

const sizeOf = (item: QueueItem) => item.size ?? item.file.size;

/** A fresh, empty upload queue (the app has one; tests make their own). */
export function createUploadStore(): UploadStore {
  // Where each row of the run stands, kept beside the state, which shows only the totals.
  const runRows = new Map<string, { active: boolean; ended: boolean; left: number; speed: number }>();
  const statusListeners = new Set<(changes: StatusChange[]) => void>();

  const store = createStore<UploadState>()((set, get) => {
    // Applies one row's change to the counts and the run's tally of the state being made.
    const account = (
      counts: Record<QueueStatus, number>,
      run: RunTally,
      before: QueueItem | undefined,
      after: QueueItem | undefined,
      changes: StatusChange[],
    ) => {
      if (before) counts[before.status]--;
      if (after) counts[after.status]++;
      const id = (after ?? before)!.id;
      if (after && ACTIVE.has(after.status) && !runRows.has(id)) {
        // A row that starts waiting joins the run; after a run has ended it starts a new one.
        if (run.active === 0) {
          runRows.clear();
          Object.assign(run, { rows: 0, ended: 0, active: 0, bytesLeft: 0, speed: 0 });
        }
        runRows.set(id, { active: false, ended: false, left: 0, speed: 0 });
        run.rows++;
      }
      const was = runRows.get(id);
      if (was) {
        const active = after !== undefined && ACTIVE.has(after.status);
        const ended = after !== undefined && ENDED.has(after.status);
        const left = active ? (after.remaining ?? sizeOf(after)) : 0;
        const speed = after?.status === "uploading" ? (after.speed ?? 0) : 0;
        run.active += Number(active) - Number(was.active);
        run.ended += Number(ended) - Number(was.ended);
        run.bytesLeft += left - was.left;
        // With nothing on the wire it is 0 exactly, whatever the sum of many changes came back to.
        run.speed = counts.uploading === 0 ? 0 : run.speed + speed - was.speed;
        if (after) {
          runRows.set(id, { active, ended, left, speed });
        } else {
          run.rows--;
          runRows.delete(id);
        }
      }
      if (!after) changes.push({ item: before!, from: before!.status, removed: true });
      else if (before?.status !== after.status) changes.push({ item: after, from: before?.status });
    };

    const change = (
      work: (
        rows: Map<string, QueueItem>,
        apply: (before: QueueItem | undefined, after: QueueItem | undefined) => void,
      ) => readonly string[] | void,
    ) => {
      const state = get();
      const counts = { ...state.counts };
      const run = { ...state.run };
      const changes: StatusChange[] = [];
      const rows = state.rows as Map<string, QueueItem>;
      let touched = false;
      const order = work(rows, (before, after) => {
        touched = true;
        account(counts, run, before, after, changes);
      });
      if (!touched && !order) return;
      set({ counts, run, ...(order ? { order } : {}), rows, revision: state.revision + 1 });
      if (changes.length > 0) for (const listener of statusListeners) listener(changes);
    };

    return {
      order: [],
      rows: new Map(),
      counts: noCounts(),
      run: { rows: 0, ended: 0, active: 0, bytesLeft: 0, speed: 0 },
      revision: 0,
      paused: false,
      setPaused: (paused) => {
        if (get().paused !== paused) set({ paused, revision: get().revision + 1 });
      },
      addToQueue: (items) =>
        change((rows, apply) => {
          const added: string[] = [];
          for (const item of items) {
            if (rows.has(item.id)) continue;
            rows.set(item.id, item);
            added.push(item.id);
            apply(undefined, item);
          }
          return added.length > 0 ? [...get().order, ...added] : undefined;
        }),
      updateItem: (id, changes) => get().updateItems([[id, changes]]),
      updateItems: (list) =>
        change((rows, apply) => {
          for (const [id, changes] of list) {
            const before = rows.get(id);
            if (!before) continue;
            const after = { ...before, ...changes };
            rows.set(id, after);
            apply(before, after);
          }
        }),
      removeFromQueue: (id) => get().removeWhere((item) => item.id === id),
      clearCompleted: () => get().removeWhere((item) => item.status === "completed"),
      removeWhere: (pick) =>
        change((rows, apply) => {
          const gone = new Set<string>();
          for (const id of get().order) {
            const item = rows.get(id)!;
            if (!pick(item)) continue;
            gone.add(id);
            rows.delete(id);
            apply(item, undefined);
          }
          return gone.size > 0 ? get().order.filter((id) => !gone.has(id)) : undefined;
        }),
    };
  });

  return Object.assign(store, {
    onStatusChange(listener: (changes: StatusChange[]) => void) {
      statusListeners.add(listener);
      return () => void statusListeners.delete(listener);
    },
  });
}

/** The rows in queue order (a new array: for checks made once, not for every change). */
export function queueItems(state: Pick<UploadState, "order" | "rows">): QueueItem[] {
  return state.order.map((id) => state.rows.get(id)!);
}

/** The app's one upload queue. */
export const uploadStore = createUploadStore();

/** Reads a slice of the upload queue and redraws the calling view whenever that slice changes. */
export function useUploadStore<T>(selector: (state: UploadState) => T): T {
  return useStore(uploadStore, selector);
}

/** Whether any queue item is being sent; every drop zone is disabled exactly while this holds. */
export function useAnyUploading(): boolean {
  return useUploadStore((state) => state.counts.uploading > 0);
}
