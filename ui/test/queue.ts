// The app's upload queue as tests set it up and read it.

import { queueItems, uploadStore, type QueueItem, type UploadStore } from "../upload/uploadStore";

/** Makes the queue hold exactly these rows, in this order. */
export function setQueue(items: QueueItem[], store: UploadStore = uploadStore): void {
  store.getState().removeWhere(() => true);
  store.getState().addToQueue(items);
}

/** The rows in queue order. */
export function queueOf(store: UploadStore = uploadStore): QueueItem[] {
  return queueItems(store.getState());
}
