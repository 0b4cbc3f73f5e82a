// The one place files are sent to the service. Runs (a drop on the Upload tab, a drop on an open patient,
// Resume, a retry by hand) put rows in the queue; one worker sends them strictly one at a time, in queue
// order. A transient failure puts its row back to wait (2 s, 8 s, 30 s, or what the service asked for)
// while the worker goes on with the next row and comes back to it; at most four tries. A try that may
// have reached the service, or a row that was in flight when the app stopped, is looked up on the service
// before it is sent again, so nothing is stored twice.

import { clearFileCache } from "../cache/listingCache";
import type { SendOutcome } from "../host/fetch";
import { GRANT_FAILURE_TEXTS } from "../host/grants";
import { listFiles, uploadFile } from "../service/api";
import type { FileRecord, Patient } from "../service/types";
import { authStore } from "../session/authStore";
import { networkAvailable, onNetworkChange } from "./network";
import { rowInFlightOnDisk } from "./queuePersistence";
import { judgeFailure, retryDelay } from "./retryPolicy";
import { announceRunEnd } from "./runSummary";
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

// What the worker knows of each row it was given: who gets its record, the session it belongs to, and the
// run waiting for it to end.
interface Job {
  onUploaded: UploadStep;
  token: string | null;
  settle: () => void;
}
const jobs = new Map<string, Job>();

const rowOf = (id: string) => uploadStore.getState().queue.find((queued) => queued.id === id);
const settled = (item: QueueItem | undefined) =>
  !item || item.status === "completed" || item.status === "error" || item.status === "interrupted";

/** Hands rows to the worker; resolves when each has ended (sent, failed for good, or taken away). */
function enqueue(ids: readonly string[], onUploaded: UploadStep): Promise<void> {
  const token = authStore.getState().token;
  const done = ids.map(
    (id) =>
      new Promise<void>((settle) => {
        jobs.set(id, { onUploaded, token, settle });
      }),
  );
  wake();
  return Promise.all(done).then(() => undefined);
}

// Rows the user removed (or that a sign-out discarded) end their job at once.
uploadStore.subscribe((state) => {
  if (jobs.size === 0) return;
  const present = new Set(state.queue.map((item) => item.id));
  for (const [id, job] of jobs) {
    if (!present.has(id)) {
      jobs.delete(id);
      job.settle();
    }
  }
});

/**
 * Queues the files for the patient and uploads them, one at a time with every other row of the queue.
 * Outcomes go to the queue and, for each success, to `onUploaded`; the returned promise settles when all
 * of these files have ended, and never rejects.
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
  await enqueue(
    items.map((item) => item.id),
    onUploaded,
  );
  await clearFileCacheQuietly();
  await announceRunEnd(items.map((item) => item.id));
}

/** Sends the signed-in user's interrupted rows, in their order, each for the patient it was meant for. */
export async function resumeUploads(onUploaded: UploadStep = () => {}): Promise<void> {
  const owner = currentOwner();
  const ids = uploadStore
    .getState()
    .queue.filter((item) => item.status === "interrupted" && item.owner === owner)
    .map((item) => item.id);
  for (const id of ids) uploadStore.getState().updateItem(id, { status: "pending", tries: 0 });
  await enqueue(ids, onUploaded);
  await clearFileCacheQuietly();
  await announceRunEnd(ids);
}

/** Whether the signed-in user may send a failed row again (rows of another user wait for their owner). */
export function canRetry(item: QueueItem): boolean {
  return (
    item.status === "error" &&
    (item.owner === undefined || item.owner === currentOwner()) &&
    authStore.getState().token !== null
  );
}

/** Sends failed rows again by hand, final failures too, from a fresh count of tries. */
export async function retryUploads(ids: readonly string[]): Promise<void> {
  const again = ids.filter((id) => {
    const item = rowOf(id);
    return item !== undefined && canRetry(item);
  });
  for (const id of again) {
    uploadStore.getState().updateItem(id, { status: "pending", error: undefined, tries: 0, retryAt: undefined });
  }
  await enqueue(again, () => {});
  await clearFileCacheQuietly();
  await announceRunEnd(again);
}

/** Takes the signed-in user's interrupted rows away without sending them. */
export function discardInterrupted(): void {
  const owner = currentOwner();
  uploadStore.getState().removeWhere((item) => item.status === "interrupted" && item.owner === owner);
}

// ---- the worker ----

/**
 * The next row's upload, made ready (form encoded, request handed to the host) while the row before it is
 * on the wire, so that it can go out the moment that one has ended. Nothing is sent until `go` is called.
 */
interface ReadyUpload {
  id: string;
  token: string | null;
  go: () => void;
  drop: () => void;
  result: Promise<FileRecord>;
  outcome: { value: SendOutcome | null };
}
let ready: ReadyUpload | null = null;

function startUpload(item: QueueItem, sendWhen?: Promise<void>): Pick<ReadyUpload, "result" | "outcome"> {
  const outcome: { value: SendOutcome | null } = { value: null };
  const result = uploadFile(
    item.file,
    item.patientId,
    progressReporter(item.id),
    (o) => {
      outcome.value = o;
    },
    sendWhen,
  );
  return { result, outcome };
}

/** Makes the row that will be sent after `current` ready, if it is due and needs no look on the service first. */
function getNextReady(current: QueueItem): void {
  if (ready) return;
  const { item } = networkAvailable() ? nextDue(Date.now()) : {};
  if (!item || item.id === current.id || item.wasInFlight) return;
  const job = jobs.get(item.id);
  if (!job || job.token !== authStore.getState().token) return;
  let go!: () => void;
  let drop!: () => void;
  const gate = new Promise<void>((open, close) => {
    go = open;
    drop = () => close();
  });
  const started = startUpload(item, gate);
  started.result.catch(() => {}); // a dropped one fails with nobody waiting for it
  ready = { id: item.id, token: job.token, go, drop, ...started };
  // Written to disk as in flight now, while the row before it is on the wire.
  uploadStore.getState().updateItem(item.id, { readyAt: Date.now() });
}

/** Drops the ready upload unsent; its row, if still waiting, is no longer in flight on disk. */
function dropReady(): void {
  const taken = ready;
  ready = null;
  if (!taken) return;
  taken.drop();
  if (rowOf(taken.id)?.status === "pending") uploadStore.getState().updateItem(taken.id, { readyAt: undefined });
}

/** The ready upload if it is this row's and of the current session; any other is dropped unsent. */
function takeReady(item: QueueItem): ReadyUpload | null {
  const taken = ready;
  if (taken && taken.id === item.id && taken.token === authStore.getState().token) {
    ready = null;
    return taken;
  }
  dropReady();
  return null;
}

let working = false;
let nudge: (() => void) | null = null;

function wake(): void {
  if (nudge) {
    nudge();
    nudge = null;
  }
  if (!working) void work();
}

onNetworkChange((available) => {
  if (available) wake();
});

/** The first row in queue order that is due now, or the earliest time one will be. */
function nextDue(now: number): { item?: QueueItem; at?: number } {
  let at: number | undefined;
  for (const item of uploadStore.getState().queue) {
    if (item.status !== "pending" || !jobs.has(item.id)) continue;
    if (item.retryAt === undefined || item.retryAt <= now) return { item };
    at = at === undefined ? item.retryAt : Math.min(at, item.retryAt);
  }
  return at === undefined ? {} : { at };
}

async function work(): Promise<void> {
  working = true;
  try {
    for (;;) {
      // Rows that no longer wait for anything end their run.
      for (const [id, job] of jobs) {
        if (settled(rowOf(id))) {
          jobs.delete(id);
          job.settle();
        }
      }
      if (jobs.size === 0) {
        dropReady();
        return;
      }
      const { item, at } = networkAvailable() ? nextDue(Date.now()) : {};
      if (item) {
        await sendOne(item);
        continue;
      }
      // Nothing due: sleep until the next row is, or until something changes (new rows, the network back).
      await new Promise<void>((resume) => {
        nudge = resume;
        if (at !== undefined) setTimeout(resume, Math.max(0, at - Date.now()));
      });
      nudge = null;
    }
  } finally {
    working = false;
  }
}

async function sendOne(item: QueueItem): Promise<void> {
  const job = jobs.get(item.id)!;
  const store = uploadStore.getState();
  const readied = takeReady(item);
  // Files belong to the session they were queued in. Once the token has changed (sign-out, or someone
  // else signed in) they would be filed under another account, so they are not sent.
  if (authStore.getState().token !== job.token) {
    store.updateItem(item.id, { status: "error", error: SIGNED_OUT_TEXT, retryAt: undefined });
    return;
  }
  const tries = (item.tries ?? 0) + 1;
  const lookSince = item.wasInFlight ? item.startedAt : undefined;
  store.updateItem(item.id, {
    status: "uploading",
    progress: 0,
    tries,
    retryAt: undefined,
    // A row made ready ahead has been on disk as in flight since then: that is when it began.
    startedAt:
      item.startedAt !== undefined && tries > 1 ? item.startedAt : readied ? (item.readyAt ?? Date.now()) : Date.now(),
    readyAt: undefined,
  });
  let outcome: { value: SendOutcome | null } = { value: null };
  try {
    // The service may hold the file already (the answer to an earlier try was lost): found there, it is
    // not sent again.
    const stored = lookSince !== undefined ? await findStored(item, lookSince) : undefined;
    let record: FileRecord;
    if (stored) {
      readied?.drop();
      record = stored;
    } else {
      // Sent once the row is on disk as in flight (a row made ready ahead normally is already); the next
      // row is made ready after that, so that its work does not hold up this row's write.
      const written = rowInFlightOnDisk(item.id);
      const upload = readied ?? startUpload(item, written);
      outcome = upload.outcome;
      void written.then(() => {
        readied?.go();
        if (rowOf(item.id)?.status === "uploading") getNextReady(item);
      });
      record = await upload.result;
    }
    record.patientName = item.patientName;
    store.updateItem(item.id, { status: "completed", wasInFlight: false, ...IDLE });
    job.onUploaded(record);
  } catch (failure) {
    const verdict = judgeFailure(failure, outcome.value);
    const offline = verdict.transient && !networkAvailable();
    const delay = offline ? 0 : retryDelay(tries, verdict);
    if (delay !== undefined && rowOf(item.id)?.status === "uploading") {
      store.updateItem(item.id, {
        status: "pending",
        // A try made while the network was gone does not count.
        tries: offline ? tries - 1 : tries,
        retryAt: Date.now() + delay,
        wasInFlight: item.wasInFlight || verdict.mayBeStored,
        ...IDLE,
      });
      return;
    }
    store.updateItem(item.id, { status: "error", error: failureText(failure), ...IDLE });
  }
}

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string" && GRANT_FAILURE_TEXTS.has(failure)) return failure;
  return FALLBACK_TEXT;
}

async function clearFileCacheQuietly(): Promise<void> {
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
    const item = rowOf(id);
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
