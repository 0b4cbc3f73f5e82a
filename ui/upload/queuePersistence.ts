// The upload queue on disk. Rows of files the host granted are written to the store "upload-queue.json" the
// moment they are added and at every change of status, so that closing the window, a crash or a power cut
// loses nothing: when the same user is signed in again, the rows that were not sent come back
// "interrupted" and wait for Resume or Discard. Another user never sees them; they wait for their owner,
// and the owner's sign-out discards them.

import { checkGrants, grantedFile, grantOf, releaseGrants, retainGrants } from "../host/grants";
import { openStore, type StoreHandle } from "../host/store";
import { authStore } from "../session/authStore";
import { uploadStore, type QueueItem, type QueueStatus } from "./uploadStore";

export const QUEUE_STORE = "upload-queue.json";
export const QUEUE_KEY = "queue";
export const QUEUE_VERSION = 1;

/** One kept row, as written to the store. */
export interface KeptRow {
  id: string;
  patientId: string;
  patientName: string;
  grant: string;
  name: string;
  size: number;
  type: string;
  status: "pending" | "uploading" | "interrupted" | "error";
  error?: string;
  owner: string;
  startedAt?: number;
  wasInFlight?: boolean;
}

interface KeptQueue {
  version: number;
  rows: KeptRow[];
}

const KEPT_STATUSES: ReadonlySet<QueueStatus> = new Set(["pending", "uploading", "interrupted", "error"]);

function keptRow(item: QueueItem): KeptRow | null {
  const grant = grantOf(item.file);
  if (!grant || !item.owner || !KEPT_STATUSES.has(item.status)) return null;
  const readied = item.status === "pending" && item.readyAt !== undefined;
  const startedAt = item.startedAt ?? (readied ? item.readyAt : undefined);
  return {
    id: item.id,
    patientId: item.patientId,
    patientName: item.patientName,
    grant,
    name: item.file.name,
    size: item.file.size,
    type: item.file.type,
    status: readied ? "uploading" : (item.status as KeptRow["status"]),
    ...(item.error !== undefined ? { error: item.error } : {}),
    owner: item.owner,
    ...(startedAt !== undefined ? { startedAt } : {}),
    ...(item.wasInFlight ? { wasInFlight: true } : {}),
  };
}

function isKeptRow(value: unknown): value is KeptRow {
  const row = value as Partial<KeptRow> | null;
  return (
    typeof row === "object" &&
    row !== null &&
    typeof row.id === "string" &&
    typeof row.patientId === "string" &&
    typeof row.patientName === "string" &&
    typeof row.grant === "string" &&
    typeof row.name === "string" &&
    typeof row.size === "number" &&
    typeof row.owner === "string" &&
    KEPT_STATUSES.has(row.status as QueueStatus)
  );
}

/** The rows of a stored queue, or null when it is not one this version can read. */
export function readKeptQueue(value: unknown): KeptRow[] | null {
  const queue = value as Partial<KeptQueue> | null;
  if (typeof queue !== "object" || queue === null || queue.version !== QUEUE_VERSION || !Array.isArray(queue.rows)) {
    return null;
  }
  return queue.rows.filter(isKeptRow);
}

/** A kept row back in the queue: not sent yet, so "interrupted"; failed rows keep their failure. */
function restoredItem(row: KeptRow, failure: string | null | undefined): QueueItem {
  const file = grantedFile(row.grant, row.name, row.size, row.type ?? "");
  const base = { id: row.id, file, patientId: row.patientId, patientName: row.patientName, owner: row.owner };
  if (failure) return { ...base, status: "error", error: failure };
  if (row.status === "error") return { ...base, status: "error", error: row.error ?? "Upload failed" };
  return {
    ...base,
    status: "interrupted",
    ...(row.startedAt !== undefined ? { startedAt: row.startedAt } : {}),
    wasInFlight: row.status === "uploading" || row.wasInFlight === true,
  };
}

let whenInFlightOnDisk: (id: string) => Promise<void> = () => Promise.resolve();

/**
 * Resolves once the row is on disk as in flight, at once if it already is (or when the queue is not kept on
 * disk, the row is not one that is kept, or it has left the queue); never rejects. The uploader waits for it
 * before a file goes out, so that a row the service may be storing is always known on disk as in flight,
 * and is looked for on the service rather than sent again after a crash.
 */
export function rowInFlightOnDisk(id: string): Promise<void> {
  return whenInFlightOnDisk(id);
}

/**
 * Starts keeping the queue on disk and bringing it back for its owner. Answers a function that stops it.
 * Failures of the store or the host leave the queue working in memory only.
 */
export function startQueuePersistence(): () => void {
  let stopped = false;
  let store: StoreHandle | null = null;
  // Rows on disk that are not in the queue: another user's, or the owner's until they sign in.
  let waiting: KeptRow[] = [];
  let written = "";
  let writing: Promise<void> = Promise.resolve();
  let writeQueued = false;
  // The rows the last write put on disk as in flight, and who waits for a row to be among them.
  let inFlight = new Set<string>();
  let waiters: Array<{ id: string; done: () => void }> = [];
  const settleWaiters = (all = false) => {
    const queue = uploadStore.getState().queue;
    waiters = waiters.filter(({ id, done }) => {
      const item = queue.find((queued) => queued.id === id);
      // A row that is not meant to be in flight (any more) has nothing to wait for.
      if (all || stopped || !store || inFlight.has(id) || !item || keptRow(item)?.status !== "uploading") {
        done();
        return false;
      }
      return true;
    });
  };
  let known = new Map<string, string>(); // row id -> grant, for the rows seen in the queue
  const restoredFor = new Set<string>();

  // One write at a time, each of the queue as it is when the write begins: changes made while a write is
  // under way, or in the same turn of the event loop (one row done, the next one started), go to disk
  // together in one write.
  const write = () => {
    if (!store || stopped || writeQueued) return;
    writeQueued = true;
    const target = store;
    writing = writing
      .then(() => new Promise((turn) => setTimeout(turn, 0)))
      .then(async () => {
        writeQueued = false;
        if (stopped) return;
        const rows = [
          ...waiting,
          ...uploadStore
            .getState()
            .queue.map(keptRow)
            .filter((row): row is KeptRow => row !== null),
        ];
        const text = JSON.stringify(rows);
        if (text !== written) {
          written = text;
          await target.set(QUEUE_KEY, { version: QUEUE_VERSION, rows });
          await target.save();
          inFlight = new Set(rows.filter((row) => row.status === "uploading").map((row) => row.id));
        }
        settleWaiters();
      })
      .catch((failure) => {
        console.warn("Failed to save the upload queue:", failure);
        // The queue goes on in memory only; nobody waits for a write that did not happen.
        settleWaiters(true);
      });
  };

  // Grants live as long as a row may still send their file: kept while queued, let go when the row is
  // sent or taken away.
  const followGrants = (queue: QueueItem[]) => {
    const now = new Map<string, string>();
    const retain: string[] = [];
    for (const item of queue) {
      const grant = grantOf(item.file);
      if (!grant || item.status === "completed") continue;
      now.set(item.id, grant);
      if (!known.has(item.id)) retain.push(grant);
    }
    const release = [...known].filter(([id]) => !now.has(id)).map(([, grant]) => grant);
    known = now;
    if (retain.length > 0) retainGrants(retain).catch(() => {});
    if (release.length > 0) releaseGrants(release).catch(() => {});
  };

  const restore = async (owner: string) => {
    if (restoredFor.has(owner)) return;
    restoredFor.add(owner);
    const rows = waiting.filter((row) => row.owner === owner);
    if (rows.length === 0) return;
    waiting = waiting.filter((row) => row.owner !== owner);
    let failures: Record<string, string | null> = {};
    try {
      failures = await checkGrants(rows.map((row) => row.grant));
    } catch {
      // Checked again when each file is sent.
    }
    if (stopped) return;
    const inQueue = new Set(uploadStore.getState().queue.map((item) => item.id));
    uploadStore
      .getState()
      .addToQueue(rows.filter((row) => !inQueue.has(row.id)).map((row) => restoredItem(row, failures[row.grant])));
  };

  const signedInOwner = () => {
    const { token, user } = authStore.getState();
    // The provisional user of a silent sign-in has no id yet: rows wait until the service confirmed it.
    return token !== null && user?.id ? user.email.toLowerCase() : undefined;
  };

  whenInFlightOnDisk = (id) =>
    new Promise<void>((done) => {
      waiters.push({ id, done });
      settleWaiters();
      write();
    });
  const unsubscribeQueue = uploadStore.subscribe((state) => {
    followGrants(state.queue);
    write();
  });
  const unsubscribeAuth = authStore.subscribe((state, previous) => {
    const owner = signedInOwner();
    if (owner) void restore(owner);
    if (previous.token !== null && state.token === null) {
      // The owner's sign-out discards the rows that were waiting for them.
      const gone = previous.user?.email?.toLowerCase();
      if (gone) {
        restoredFor.delete(gone);
        uploadStore.getState().removeWhere((item) => item.status === "interrupted" && item.owner === gone);
      }
    }
  });

  void (async () => {
    try {
      const opened = await openStore(QUEUE_STORE, { autoSave: false });
      const value = await opened.get(QUEUE_KEY);
      const rows = value === undefined ? [] : readKeptQueue(value);
      if (rows === null) {
        console.warn("The upload queue on disk could not be read; it was set aside and the queue starts empty");
        const aside = await openStore(`${QUEUE_STORE}.unreadable`, { autoSave: false });
        await aside.set(QUEUE_KEY, value);
        await aside.save();
      }
      if (stopped) return;
      waiting = rows ?? [];
      store = opened;
      written = JSON.stringify(waiting);
      followGrants(uploadStore.getState().queue);
      write();
      const owner = signedInOwner();
      if (owner) await restore(owner);
    } catch (failure) {
      console.warn("The upload queue is kept in memory only:", failure);
    }
  })();

  return () => {
    stopped = true;
    whenInFlightOnDisk = () => Promise.resolve();
    settleWaiters(true);
    unsubscribeQueue();
    unsubscribeAuth();
  };
}
