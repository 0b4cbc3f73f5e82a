import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export type QueueStatus = "pending" | "uploading" | "completed" | "error";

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
}

/** The page-wide upload queue. Memory only: it lives as long as the interface and survives sign-out. */
export interface UploadStore {
  queue: QueueItem[];
  addToQueue: (items: QueueItem[]) => void;
  updateItem: (id: string, changes: Partial<Omit<QueueItem, "id">>) => void;
  removeFromQueue: (id: string) => void;
  clearCompleted: () => void;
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
}));

/** Reads a slice of the upload queue and redraws the calling view whenever that slice changes. */
export function useUploadStore<T>(selector: (state: UploadStore) => T): T {
  return useStore(uploadStore, selector);
}

/** Whether any queue item is being sent; every drop zone is disabled exactly while this holds. */
export function useAnyUploading(): boolean {
  return useUploadStore((state) => state.queue.some((item) => item.status === "uploading"));
}
