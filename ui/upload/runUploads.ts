import { clearFileCache } from "../cache/listingCache";
import { GRANT_FAILURE_TEXTS } from "../host/grants";
import { listFiles, uploadFile } from "../service/api";
import type { FileRecord, Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { uploadStore, type QueueItem } from "./uploadStore";

/** What a run tells its caller about each file the service has taken. */
export type UploadStep = (record: FileRecord) => void;

export const SIGNED_OUT_TEXT = "Not uploaded: signed out";
const FALLBACK_TEXT = "Upload failed";
// The service's clock and ours may differ a little; a lost answer is looked for from this much earlier.
const CLOCK_SLACK_MS = 2 * 60 * 1000;
const LOOKUP_LIMIT = 50;

/** The signed-in user as a queue row's owner. */
export function currentOwner(): string | undefined {
  return authStore.getState().user?.email?.toLowerCase() || undefined;
}

/**
 * Queues the files for the patient and uploads them strictly one after another. Outcomes go to the queue
 * and, for each success, to `onUploaded`; the returned promise settles when the run is over and never
 * rejects.
 */
export async function runUploads(files: readonly File[], patient: Patient, onUploaded: UploadStep): Promise<void> {
  const patientName = `${patient.firstName} ${patient.lastName}`;
  const owner = currentOwner();
  const items: QueueItem[] = files.map((file) => ({
    id: crypto.randomUUID(),
    file,
    patientId: patient.id,
    patientName,
    status: "pending",
    ...(owner ? { owner } : {}),
  }));
  uploadStore.getState().addToQueue(items);
  await sendInTurn(
    items.map((item) => item.id),
    onUploaded,
  );
}

/** Sends the signed-in user's interrupted rows, in their order, each for the patient it was meant for. */
export async function resumeUploads(onUploaded: UploadStep = () => {}): Promise<void> {
  const owner = currentOwner();
  const store = uploadStore.getState();
  const ids = store.queue.filter((item) => item.status === "interrupted" && item.owner === owner).map((item) => item.id);
  for (const id of ids) store.updateItem(id, { status: "pending" });
  await sendInTurn(ids, onUploaded);
}

/** Takes the signed-in user's interrupted rows away without sending them. */
export function discardInterrupted(): void {
  const owner = currentOwner();
  uploadStore.getState().removeWhere((item) => item.status === "interrupted" && item.owner === owner);
}

async function sendInTurn(ids: readonly string[], onUploaded: UploadStep): Promise<void> {
  const store = uploadStore.getState();
  // Files belong to the session they were dropped in. Once the token has changed (sign-out, or someone
  // else signed in) the rest would be filed under another account, so they are not sent at all.
  const sessionToken = authStore.getState().token;
  const rowOf = (id: string) => uploadStore.getState().queue.find((queued) => queued.id === id);

  for (let index = 0; index < ids.length; index++) {
    if (authStore.getState().token !== sessionToken) {
      for (const rest of ids.slice(index)) store.updateItem(rest, { status: "error", error: SIGNED_OUT_TEXT });
      break;
    }
    const item = rowOf(ids[index]);
    // A row the user removed while it waited is a file the user took back; it is not sent.
    if (!item || item.status !== "pending") continue;

    const lostAnswerSince = item.wasInFlight ? item.startedAt : undefined;
    store.updateItem(item.id, { status: "uploading", progress: 0, startedAt: Date.now(), wasInFlight: false });
    try {
      // The app stopped while this file was on its way: the service may have stored it without the answer
      // reaching us. Found there, it is not sent again.
      const stored = lostAnswerSince !== undefined ? await findStored(item, lostAnswerSince) : undefined;
      const record = stored ?? (await uploadFile(item.file, item.patientId, progressReporter(item.id)));
      record.patientName = item.patientName;
      store.updateItem(item.id, { status: "completed", ...IDLE });
      onUploaded(record);
    } catch (failure) {
      const error =
        failure instanceof Error
          ? failure.message
          : typeof failure === "string" && GRANT_FAILURE_TEXTS.has(failure)
            ? failure
            : FALLBACK_TEXT;
      store.updateItem(item.id, { status: "error", error, ...IDLE });
    }
  }

  try {
    await clearFileCache();
  } catch {
    // Lists then show a stale page until their next fresh answer; nothing to tell the user.
  }
}

const IDLE = { progress: undefined, speed: undefined, remaining: undefined } as const;

/** The patient's file with the row's name and size stored since `since`, newest first, if any. */
async function findStored(item: QueueItem, since: number): Promise<FileRecord | undefined> {
  const listing = await listFiles({ page: 1, limit: LOOKUP_LIMIT, patientId: item.patientId });
  return listing.data.find(
    (record) =>
      record.name === item.file.name &&
      record.size === item.file.size &&
      Date.parse(record.createdAt) >= since - CLOCK_SLACK_MS,
  );
}

// Speed is measured over about the last three seconds, so the time left follows the connection as it is now.
const SPEED_WINDOW_MS = 3000;

// The host reports progress about ten times a second; the row changes when the whole percent does, and
// its speed and time left about once a second.
function progressReporter(id: string): (sent: number, total: number) => void {
  let shown = 0;
  let shownAt = 0;
  const samples: Array<[number, number]> = [];
  return (sent, total) => {
    if (total <= 0) return;
    const now = performance.now();
    samples.push([now, sent]);
    while (samples.length > 2 && now - samples[0][0] > SPEED_WINDOW_MS) samples.shift();
    const percent = Math.min(100, Math.floor((sent / total) * 100));
    if (percent === shown && now - shownAt < 1000) return;
    const item = uploadStore.getState().queue.find((queued) => queued.id === id);
    if (item?.status !== "uploading") return;
    shown = percent;
    const [firstAt, firstSent] = samples[0];
    const elapsed = (now - firstAt) / 1000;
    const changes: Partial<QueueItem> = { progress: percent, remaining: Math.max(0, total - sent) };
    if (now - shownAt >= 1000 && elapsed >= 0.5) {
      changes.speed = (sent - firstSent) / elapsed;
      shownAt = now;
    }
    uploadStore.getState().updateItem(id, changes);
  };
}
