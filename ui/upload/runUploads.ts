import { clearFileCache } from "../cache/listingCache";
import { GRANT_FAILURE_TEXTS } from "../host/grants";
import { uploadFile } from "../service/api";
import type { FileRecord, Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { uploadStore, type QueueItem } from "./uploadStore";

/** What a run tells its caller about each file the service has taken. */
export type UploadStep = (record: FileRecord) => void;

export const SIGNED_OUT_TEXT = "Not uploaded: signed out";
const FALLBACK_TEXT = "Upload failed";

/**
 * Queues the files for the patient and uploads them strictly one after another. Outcomes go to the queue
 * and, for each success, to `onUploaded`; the returned promise settles when the run is over and never
 * rejects.
 */
export async function runUploads(files: readonly File[], patient: Patient, onUploaded: UploadStep): Promise<void> {
  const patientName = `${patient.firstName} ${patient.lastName}`;
  const items: QueueItem[] = files.map((file) => ({
    id: crypto.randomUUID(),
    file,
    patientId: patient.id,
    patientName,
    status: "pending",
  }));
  const store = uploadStore.getState();
  store.addToQueue(items);

  // Files belong to the session they were dropped in. Once the token has changed (sign-out, or someone
  // else signed in) the rest would be filed under another account, so they are not sent at all.
  const sessionToken = authStore.getState().token;

  for (let index = 0; index < items.length; index++) {
    const item = items[index];
    if (authStore.getState().token !== sessionToken) {
      for (const rest of items.slice(index)) store.updateItem(rest.id, { status: "error", error: SIGNED_OUT_TEXT });
      break;
    }
    // A row the user removed while it waited is a file the user took back; it is not sent.
    if (!uploadStore.getState().queue.some((queued) => queued.id === item.id)) continue;

    store.updateItem(item.id, { status: "uploading", progress: 0 });
    try {
      const record = await uploadFile(item.file, item.patientId, progressReporter(item.id));
      record.patientName = item.patientName;
      store.updateItem(item.id, { status: "completed", progress: undefined });
      onUploaded(record);
    } catch (failure) {
      const error =
        failure instanceof Error
          ? failure.message
          : typeof failure === "string" && GRANT_FAILURE_TEXTS.has(failure)
            ? failure
            : FALLBACK_TEXT;
      store.updateItem(item.id, { status: "error", error, progress: undefined });
    }
  }

  try {
    await clearFileCache();
  } catch {
    // Lists then show a stale page until their next fresh answer; nothing to tell the user.
  }
}

// The host reports progress about ten times a second; the row only changes when the whole percent does.
function progressReporter(id: string): (sent: number, total: number) => void {
  let shown = 0;
  return (sent, total) => {
    if (total <= 0) return;
    const percent = Math.min(100, Math.floor((sent / total) * 100));
    if (percent === shown) return;
    shown = percent;
    const item = uploadStore.getState().queue.find((queued) => queued.id === id);
    if (item?.status === "uploading") uploadStore.getState().updateItem(id, { progress: percent });
  };
}
