import { createStore } from "zustand/vanilla";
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
  /** When the row's first try began (ms since the epoch); a lost answer is looked for from then on. */
  startedAt?: number;
  /**
   * The service may hold the file already: the row was being sent when the app stopped, or a try failed
   * after the whole body had gone out. It is looked up before it is sent again.
   */
  wasInFlight?: boolean;
  /** Tries made so far (automatic retries count; a retry by hand starts again from none). */
  tries?: number;
  /** While "pending" after a failed try: when the next try is due (ms since the epoch). */
  retryAt?: number;
  /**
   * While "pending": when its upload was made ready to go right after the row before it. On disk it is in
   * flight from then on, so that it can go out without another write.
   */
  readyAt?: number;
}

/**
 * The page-wide upload queue. It survives sign-out; rows of files the host granted are also kept on disk
 * (queuePersistence.ts), so a restart brings back what was not sent.
 */
export interface UploadStore {
  queue: QueueItem[];
  addToQueue: (items: QueueItem[]) => void;
  updateItem: (id: string, changes: Partial<Omit<QueueItem, "id">>) => void;
  removeFromQueue: (id: string) => void;
  clearCompleted: () => void;
  /** Removes every row the predicate picks. */
  removeWhere: (pick: (item: QueueItem) => boolean) => void;
}

export const uploadStore = createStore<UploadStore>()((set) => ({
  queue: [],
  addToQueue: (items) => set((state) => ({ queue: [...state.queue, ...items] })),
  updateItem: (id, changes) =>
    set((state) =>
      state.queue.some((item) => item.id === id)
        ? { queue: state.queue.map((item) => (item.id === id ? { ...item, ...changes } : item)) }
        : state,
    ),
  removeFromQueue: (id) => set((state) => ({ queue: state.queue.filter((item) => item.id !== id) })),
  clearCompleted: () => set((state) => ({ queue: state.queue.filter((item) => item.status !== "completed") })),
  removeWhere: (pick) =>
    set((state) => (state.queue.some(pick) ? { queue: state.queue.filter((item) => !pick(item)) } : state)),
}));

/** Reads a slice of the upload queue and redraws the calling view whenever that slice changes. */
export function useUploadStore<T>(selector: (state: UploadStore) => T): T {
  return useStore(uploadStore, selector);
}

/** Whether any queue item is being sent; every drop zone is disabled exactly while this holds. */
export function useAnyUploading(): boolean {
  return useUploadStore((state) => state.queue.some((item) => item.status === "uploading"));
}
