// The one place files are sent to the service. Runs (a drop on the Upload tab, a drop on an open patient,
// Resume, a retry by hand) put rows in the queue; the worker decides what goes and in which order (queue
// order) and hands the host the rows that are due, many at once. The host starts them in the order given,
// up to its "files sent at once", and reports each one's start, progress and outcome; the worker turns
// those into the rows' states. A row is "uploading" only once the host has said it started: the host is
// the one writer of that mark. A transient failure puts its row back to wait (2 s, 8 s, 30 s, or what the
// service asked for) while the others go on, and the worker comes back to it; at most four tries. A try
// that may have reached the service, and every row that was interrupted, is looked up on the service before
// it is sent again, so nothing is stored twice. A pause cuts off what is on the wire; those rows wait again,
// their tries not counted, and nothing is handed over until the pause ends.
//
// Its cost per file does not depend on the length of the queue: rows are reached by id, the rows waiting
// to go are kept in queue order apart from the rest, and the host's reports come in batches.

import { FILE_UNREADABLE, GRANT_FAILURE_TEXTS } from "../host/failureTexts";
import type { UploadEvent } from "../host/types";
import type { UploadJob } from "../host/uploads";
import type { FileRecord, Listing, Patient } from "../service/types";
import { formatFileSize } from "../browse/formatFileSize";
import { chosenSize } from "./acceptance";
import { findStored, type IdentifyInstances, type LostAnswer } from "./lostAnswers";
import type { QueuePersistence } from "./queuePersistence";
import { judgeFailure, retryDelay } from "./retryPolicy";
import { progressReporter } from "./uploadSpeed";
import type { QueueChanges, QueueItem, StatusChange, UploadStore } from "./uploadStore";

/** What a run tells its caller about each file the service has taken. */
export type UploadStep = (record: FileRecord) => void;

export const SIGNED_OUT_TEXT = "Not uploaded: signed out";
const FALLBACK_TEXT = "Upload failed";
/** The text of a file the service answered for but stored only part of. */
export function partialText(stored: number, sent: number): string {
  return `The service stored ${formatFileSize(stored)} of ${formatFileSize(sent)}; a partial copy is on the service`;
}
// The try again of a file stored in part, made by itself once.
const PARTIAL_RETRY_MS = 1000;

/** The text of a file whose read made no progress for too long. */
export const UNREADABLE_TEXT = FILE_UNREADABLE;

// Rows handed to the host ahead of the one on the wire: enough that it never waits for the page between
// two files, even small ones sent in a fraction of a millisecond each while the page is busy drawing; a
// change of plan (a retry that came due, a sign-out) takes back what the host has not started, in one call.
const AHEAD_FILES = 1024;
const AHEAD_BYTES = 64 * 1024 * 1024;
// ...handed over in batches of at most this many, so that the first file goes out at once: the host is
// topped up once it holds fewer than REFILL_BELOW.
const SEND_CHUNK = 128;
const REFILL_BELOW = 512;
// Rows looked up on the service at once.
const LOOKUP_BATCH = 500;

/** The host's side of uploads (host/uploads.ts). */
export interface UploadHost {
  send(jobs: readonly UploadJob[]): Promise<void>;
  /**
   * Pauses (cuts off what is on the wire, each reported failed with `paused`, and starts nothing) or ends
   * the pause. Answers the ids cut off.
   */
  pause(paused: boolean): Promise<string[]>;
  /** Takes back uploads that have not started; answers the ids taken back. */
  cancel(ids?: readonly string[]): Promise<string[]>;
  onEvents(listener: (events: UploadEvent[]) => void): () => void;
  /** The upload's response as a Response (its body read from the host when it did not come along). */
  response(event: Extract<UploadEvent, { kind: "done" }>): Response;
}

export interface UploadSession {
  token(): string | null;
  /** The signed-in user as a row's owner (lower-cased e-mail). */
  owner(): string | undefined;
  /** Whether the service has confirmed the session (a silent sign-in is provisional until then). */
  confirmed(): boolean;
  /** Calls `listener` at every change of the session; answers the unsubscribe. */
  subscribe(listener: () => void): () => void;
}

export interface UploadNetwork {
  available(): boolean;
  onChange(listener: (available: boolean) => void): () => void;
}

export interface UploadService {
  /** The request of one upload, made ready (see service/api.ts uploadJob). */
  uploadJob(id: string, file: File, patientId: string, size: number): Promise<UploadJob>;
  /** The stored file's record from the service's answer; fails with the service's words. */
  readRecord(response: Response): Promise<FileRecord>;
  listFiles(query: { page: number; limit: number; patientId: string }): Promise<Listing<FileRecord>>;
}

export interface UploadWorkerDeps {
  store: UploadStore;
  persistence: QueuePersistence;
  host: UploadHost;
  service: UploadService;
  session: UploadSession;
  network: UploadNetwork;
  /** After each run (its rows all ended): empty the file listings, tell the desktop how it went. */
  afterRun(ids: readonly string[]): Promise<void>;
  /**
   * Why the window's page was started again while the app ran (its process died), if it was: the run that
   * was under way then goes on by itself once its rows are back.
   */
  recovery?: () => string | undefined;
  now?: () => number;
  /**
   * The DICOM instances sent (sentInstances.ts): each stored row's is kept, and the lookup of a lost answer
   * tells the slices of one name and size apart by them. Without it rows go by name and size alone.
   */
  instances?: {
    identify: IdentifyInstances;
    stored(item: QueueItem, record: FileRecord): void;
  };
}

/** Where files that no one dropped came from: a watched folder, and each file's key in the host's ledger. */
export interface WatchOrigin {
  source: string;
  keys: ReadonlyMap<File, string>;
}

export interface UploadWorker {
  /** Starts following the session and the host; answers the stop. */
  start(): () => void;
  /**
   * Queues the files for the patient and uploads them, one at a time with every other row of the queue.
   * Outcomes go to the queue and, for each success, to `onUploaded`; the promise settles when all of these
   * files have ended, and never rejects.
   */
  runUploads(files: readonly File[], patient: Patient, onUploaded: UploadStep, origin?: WatchOrigin): Promise<void>;
  /** Sends the signed-in user's interrupted rows, in their order, each for the patient it was meant for. */
  resumeUploads(onUploaded?: UploadStep): Promise<void>;
  /** Sends failed rows again by hand, final failures too, from a fresh count of tries. */
  retryUploads(ids: readonly string[]): Promise<void>;
  /** Takes the signed-in user's interrupted rows away without sending them. */
  discardInterrupted(): void;
  /**
   * Stops sending at once (the files on the wire go back to waiting, to be sent again from their start) or
   * goes on. The pause lasts until it is ended or the app quits.
   */
  pauseUploads(paused: boolean): Promise<void>;
  /** Whether the signed-in user may send a failed row again (rows of another user wait for their owner). */
  canRetry(item: QueueItem): boolean;
}

// What the worker knows of each row it was given: who gets its record, the session it belongs to, the run
// waiting for it to end, and, for a row the service may hold already, since when to look for it there.
interface Job {
  seq: number;
  patientName: string;
  onUploaded: UploadStep;
  token: string | null;
  settle: () => void;
  lookSince?: number;
  /** The service stored only part of the file once already: the try again by itself was made. */
  partialTried?: boolean;
}

/** How a try without an answer went, as the host told it. */
interface TryOutcome {
  transient: boolean;
  bodySent: boolean;
  paused?: boolean;
}

// Uploads made ready for the host while their rows are being kept (see runUploads), at most this many.
const READY_AHEAD = 8;
// How long a pause waits for the reports of the uploads it cut off before a Resume may go on without them.
const CUT_REPORT_WAIT_MS = 2000;

const IDLE = { progress: undefined, speed: undefined, remaining: undefined } as const;

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string" && (GRANT_FAILURE_TEXTS.has(failure) || failure === UNREADABLE_TEXT)) return failure;
  return FALLBACK_TEXT;
}

export function createUploadWorker(deps: UploadWorkerDeps): UploadWorker {
  const { store, persistence, host, service, session, network } = deps;
  const now = deps.now ?? Date.now;
  const rowOf = (id: string) => store.getState().rows.get(id);

  const jobs = new Map<string, Job>();
  let nextSeq = 0;
  // Rows due to go, by their place in the queue; the front goes first.
  const due: string[] = [];
  // Rows handed to the host and not started yet, in the order given.
  let handed: string[] = [];
  // Rows the host has started and not yet told the end of.
  const onWire = new Set<string>();
  // Uploads made ready ahead, by row: handed over as they are instead of being made again.
  const ready = new Map<string, UploadJob>();
  let paused = false;
  // Presses of Pause and Resume, taken one after another.
  let pausing: Promise<void> = Promise.resolve();
  // Called whenever a row leaves the wire.
  const offWireListeners = new Set<() => void>();
  const offWire = (ids: readonly string[]) =>
    new Promise<void>((resolve) => {
      const check = () => {
        if (ids.some((id) => onWire.has(id))) return;
        offWireListeners.delete(check);
        resolve();
      };
      offWireListeners.add(check);
      check();
    });
  const retryTimers = new Map<string, ReturnType<typeof setTimeout>>();
  const reporters = new Map<string, ReturnType<typeof progressReporter>>();
  let stopped = false;

  // ---- rows waiting to go ----

  const insertDue = (id: string) => {
    const seq = jobs.get(id)!.seq;
    let low = 0;
    let high = due.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (jobs.get(due[middle])!.seq < seq) low = middle + 1;
      else high = middle;
    }
    if (due[low] !== id) due.splice(low, 0, id);
  };

  const dropDue = (id: string) => {
    const at = due.indexOf(id);
    if (at >= 0) due.splice(at, 1);
  };

  const settle = (id: string) => {
    const job = jobs.get(id);
    if (!job) return;
    jobs.delete(id);
    reporters.delete(id);
    ready.delete(id);
    const timer = retryTimers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    retryTimers.delete(id);
    dropDue(id);
    job.settle();
  };

  /** Hands the rows to the worker; resolves when each has ended (sent, failed for good, or taken away). */
  const enqueue = (
    ids: readonly string[],
    onUploaded: UploadStep,
    lookSince?: (item: QueueItem) => number | undefined,
    token: string | null = session.token(),
  ) => {
    const done = ids.map(
      (id) =>
        new Promise<void>((resolve) => {
          const item = rowOf(id);
          if (!item) return resolve();
          const since = lookSince?.(item);
          jobs.set(id, {
            seq: nextSeq++,
            patientName: item.patientName,
            onUploaded,
            token,
            settle: resolve,
            ...(since !== undefined ? { lookSince: since } : {}),
          });
          insertDue(id);
        }),
    );
    pump();
    return Promise.all(done).then(() => undefined);
  };

  // ---- handing rows to the host ----

  let pumping = false;
  let pumpAgain = false;

  // Takes back what the host has not started, so that what is due now goes first.
  const takeBack = async (ids?: readonly string[]) => {
    const asked = ids ?? [...handed];
    if (asked.length === 0) return;
    let cancelled: string[];
    try {
      cancelled = await host.cancel(ids);
    } catch {
      return;
    }
    const back = new Set(cancelled);
    handed = handed.filter((id) => !back.has(id));
    // Not started, so still waiting as far as their rows go: they only return to the rows due.
    for (const id of cancelled) if (jobs.has(id)) insertDue(id);
  };

  const pump = () => {
    if (pumping) {
      pumpAgain = true;
      return;
    }
    pumping = true;
    void (async () => {
      try {
        do {
          pumpAgain = false;
          await handOver();
        } while (pumpAgain && !stopped);
      } finally {
        pumping = false;
      }
    })();
  };

  // What a row due needs before it is handed over: undefined when it may go now.
  type Hold = "gone" | "signed-out" | "look-up";
  const holdOf = (id: string, token: string | null): Hold | undefined => {
    const job = jobs.get(id);
    const item = rowOf(id);
    if (!job || !item || item.status !== "pending") return "gone";
    // Files belong to the session they were queued in. Once the token has changed (sign-out, or someone
    // else signed in) they would be filed under another account, so they are not sent.
    if (job.token !== token) return "signed-out";
    if (job.lookSince !== undefined || item.wasInFlight) return "look-up";
    return undefined;
  };

  async function handOver(): Promise<void> {
    if (stopped || paused) return;
    if (!network.available()) {
      // Nothing goes while the network is gone; what the host has not started comes back.
      await takeBack();
      return;
    }
    // A row that came due ahead of what the host holds goes first: take those back.
    const lastHanded = handed.length > 0 ? jobs.get(handed[handed.length - 1]) : undefined;
    if (lastHanded && due.length > 0 && jobs.get(due[0])!.seq < lastHanded.seq) await takeBack();
    if (handed.length >= REFILL_BELOW) return;
    const token = session.token();
    const batch: UploadJob[] = [];
    let bytes = 0;
    const failures: Array<[string, QueueChanges]> = [];
    let idle = handed.length === 0 && onWire.size === 0;
    while (due.length > 0 && handed.length + batch.length < AHEAD_FILES && bytes < AHEAD_BYTES && !paused) {
      const id = due[0];
      const hold = holdOf(id, token);
      if (hold === "gone") {
        due.shift();
        continue;
      }
      if (hold === "signed-out") {
        due.shift();
        failures.push([id, { status: "error", error: SIGNED_OUT_TEXT, retryAt: undefined, ...IDLE }]);
        persistence.setStatus([id], "error", SIGNED_OUT_TEXT);
        continue;
      }
      if (hold === "look-up") {
        // Looked for on the service first, in order: what comes after it waits for the look, and the look
        // waits until nothing is on the wire (an upload cut off may still be stored as it ends).
        if (batch.length > 0 || handed.length > 0 || onWire.size > 0) break;
        await lookUp();
        continue;
      }
      if (idle && batch.length > 0 && !ready.has(id)) {
        // The host had nothing to do: what was made ready goes now, and the rest is made meanwhile.
        idle = false;
        await handToHost(batch.splice(0));
        continue;
      }
      due.shift();
      const item = rowOf(id)!;
      try {
        // One made ready ahead is taken without a wait: the pump reaches the host in the turn it began.
        const made =
          ready.get(id) ?? (await service.uploadJob(id, item.file, item.patientId, item.size ?? item.file.size));
        ready.delete(id);
        batch.push(made);
        bytes += made.body.length;
      } catch (failure) {
        failures.push([id, { status: "error", error: failureText(failure), retryAt: undefined, ...IDLE }]);
        persistence.setStatus([id], "error", failureText(failure));
      }
      if (batch.length >= SEND_CHUNK) await handToHost(batch.splice(0));
    }
    store.getState().updateItems(failures);
    for (const [id] of failures) settle(id);
    await handToHost(batch);
  }

  async function handToHost(batch: UploadJob[]): Promise<void> {
    if (batch.length === 0) return;
    if (paused) {
      // Paused while these were made ready: they wait with the others.
      for (const job of batch) if (jobs.has(job.id)) insertDue(job.id);
      return;
    }
    handed.push(...batch.map((job) => job.id));
    try {
      await host.send(batch);
    } catch (failure) {
      // The host took none of them: each fails as a request the host could not make would.
      const sent = new Set(batch.map((job) => job.id));
      handed = handed.filter((id) => !sent.has(id));
      for (const job of batch) fail(job.id, failure, null);
    }
  }

  // Looks up, in one go, the rows at the front of the queue that the service may hold already.
  async function lookUp(): Promise<void> {
    const rows: LostAnswer[] = [];
    for (const id of due) {
      const job = jobs.get(id);
      const item = rowOf(id);
      if (!job || !item || item.status !== "pending") continue;
      if (job.lookSince === undefined && !item.wasInFlight) break;
      rows.push({ item, since: job.lookSince ?? item.startedAt ?? item.addedAt ?? 0 });
      if (rows.length === LOOKUP_BATCH) break;
    }
    let found = new Map<string, FileRecord>();
    try {
      // An upload the host still carries (its page went away under it) is looked for once it has ended.
      await persistence.settled(rows.filter(({ item }) => item.wasInFlight).map(({ item }) => item.id));
      found = await findStored(rows, (query) => service.listFiles(query), deps.instances?.identify);
    } catch (failure) {
      // Unknown: they go as if never sent, as before anything was kept. Nothing is lost either way.
      console.warn("Looking for uploads the service may hold already failed:", failure);
    }
    const changes: Array<[string, QueueChanges]> = [];
    const ended: Array<[string, FileRecord]> = [];
    for (const { item } of rows) {
      const job = jobs.get(item.id);
      if (!job) continue;
      delete job.lookSince;
      const record = found.get(item.id);
      if (record) {
        deps.instances?.stored(item, record);
        record.patientName = item.patientName;
        changes.push([item.id, { status: "completed", wasInFlight: false, ...IDLE }]);
        ended.push([item.id, record]);
      } else {
        changes.push([item.id, { wasInFlight: false }]);
      }
    }
    store.getState().updateItems(changes);
    persistence.remove(ended.map(([id]) => id));
    for (const [id, record] of ended) {
      jobs.get(id)?.onUploaded(record);
      settle(id);
    }
  }

  function startRow(id: string, item: QueueItem) {
    const tries = (item.tries ?? 0) + 1;
    store.getState().updateItem(id, {
      status: "uploading",
      progress: 0,
      tries,
      retryAt: undefined,
      startedAt: item.startedAt !== undefined && tries > 1 ? item.startedAt : (item.startedAt ?? now()),
    });
    reporters.set(id, progressReporter());
  }

  // ---- what the host tells ----

  // Outcomes take effect in the order the host told them, though reading an answer takes a while: the
  // rows end, and are announced, in the order their answers came (with several on the wire, the order in
  // which the service stored them, not always the queue's).
  let outcomes: Promise<void> = Promise.resolve();
  const inOrder = (step: () => void | Promise<void>) => {
    outcomes = outcomes.then(step).catch((failure) => console.error("An upload's outcome was not taken:", failure));
  };

  function onEvents(events: UploadEvent[]) {
    const progress: Array<[string, QueueChanges]> = [];
    for (const event of events) {
      const item = rowOf(event.id);
      switch (event.kind) {
        case "start":
          // The host tells the start of the next upload in the same batch as the end of the one before:
          // between two files of a run some row is always "uploading", and the drop zones stay off.
          handed = handed[0] === event.id ? handed.slice(1) : handed.filter((id) => id !== event.id);
          onWire.add(event.id);
          if (item?.status === "pending") startRow(event.id, item);
          break;
        case "progress": {
          const changes = item?.status === "uploading" ? reporters.get(event.id)?.(event.sent, event.total) : undefined;
          if (changes) progress.push([event.id, changes]);
          break;
        }
        case "done": {
          handed = handed.filter((id) => id !== event.id);
          const answer = service.readRecord(host.response(event));
          inOrder(() => finish(event.id, answer));
          break;
        }
        case "failed":
          handed = handed.filter((id) => id !== event.id);
          inOrder(() =>
            fail(event.id, event.text, {
              transient: event.transient,
              bodySent: event.bodySent,
              ...(event.paused ? { paused: true } : {}),
            }),
          );
          break;
      }
    }
    store.getState().updateItems(progress);
  }

  function ended(id: string) {
    onWire.delete(id);
    reporters.delete(id);
    for (const listener of [...offWireListeners]) listener();
  }

  async function finish(id: string, answer: Promise<FileRecord>) {
    let record: FileRecord;
    try {
      record = await answer;
    } catch (failure) {
      fail(id, failure, null);
      return;
    }
    const item = rowOf(id);
    const job = jobs.get(id);
    // The answer's record names what was stored: fewer bytes than were sent is no upload, whatever the
    // status said. (More is left alone: the service may add to what it keeps.)
    const sent = item ? (item.size ?? item.file.size) : undefined;
    if (item && job && typeof record.size === "number" && sent !== undefined && record.size < sent) {
      partlyStored(id, item, job, partialText(record.size, sent));
      return;
    }
    persistence.forget(id);
    ended(id);
    if (item) deps.instances?.stored(item, record);
    if (item) store.getState().updateItem(id, { status: "completed", wasInFlight: false, ...IDLE });
    // A row taken away while it was sent still reports its file: its run is still waiting for it.
    if (job) {
      record.patientName = job.patientName;
      job.onUploaded(record);
      settle(id);
    }
    pump();
  }

  // The host kept the row (and its file's grant): it is tried again once, then fails with the text.
  function partlyStored(id: string, item: QueueItem, job: Job, text: string) {
    ended(id);
    if (!job.partialTried && item.status === "uploading") {
      job.partialTried = true;
      store.getState().updateItem(id, { status: "pending", retryAt: now() + PARTIAL_RETRY_MS, ...IDLE });
      waitToRetry(id, PARTIAL_RETRY_MS);
    } else {
      store.getState().updateItem(id, { status: "error", error: text, retryAt: undefined, ...IDLE });
      persistence.setStatus([id], "error", text);
      settle(id);
    }
    pump();
  }

  function fail(id: string, failure: unknown, outcome: TryOutcome | null) {
    ended(id);
    const item = rowOf(id);
    const job = jobs.get(id);
    if (!item || !job) {
      settle(id);
      pump();
      return;
    }
    if (outcome?.paused) {
      // Cut off by the pause: it waits with the others, its try not counted, and goes again from its start
      // after Resume. A body that went out whole may be stored already: it is looked for first.
      if (item.status === "uploading" || item.status === "pending") {
        store.getState().updateItem(id, {
          status: "pending",
          tries: Math.max(0, (item.tries ?? 1) - 1),
          retryAt: undefined,
          wasInFlight: item.wasInFlight || outcome.bodySent,
          ...IDLE,
        });
        insertDue(id);
      }
      pump();
      return;
    }
    const tries = item.tries ?? 1;
    const verdict = judgeFailure(failure, outcome);
    const offline = verdict.transient && !network.available();
    const delay = offline ? 0 : retryDelay(tries, verdict);
    if (delay !== undefined && (item.status === "uploading" || item.status === "pending")) {
      const retryAt = now() + delay;
      store.getState().updateItem(id, {
        status: "pending",
        // A try made while the network was gone does not count.
        tries: offline ? tries - 1 : tries,
        retryAt,
        wasInFlight: item.wasInFlight || verdict.mayBeStored,
        ...IDLE,
      });
      waitToRetry(id, delay);
    } else {
      const text = failureText(failure);
      store.getState().updateItem(id, { status: "error", error: text, retryAt: undefined, ...IDLE });
      persistence.setStatus([id], "error", text);
      settle(id);
    }
    pump();
  }

  function waitToRetry(id: string, delay: number) {
    const earlier = retryTimers.get(id);
    if (earlier !== undefined) clearTimeout(earlier);
    retryTimers.set(
      id,
      setTimeout(() => {
        retryTimers.delete(id);
        if (!jobs.has(id)) return;
        insertDue(id);
        pump();
      }, delay),
    );
  }

  // ---- the queue, the session and the network ----

  function onStatusChanges(changes: StatusChange[]) {
    const removed = changes.filter((change) => change.removed).map((change) => change.item.id);
    if (removed.length === 0) return;
    persistence.remove(removed);
    const taken = removed.filter((id) => handed.includes(id));
    if (taken.length > 0) void takeBack(taken);
    for (const id of removed) {
      // A row on the wire goes on: its run learns of its outcome all the same (see finish).
      if (!onWire.has(id)) settle(id);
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
    if (stopped || session.owner() !== owner) return;
    const present = store.getState().rows;
    store.getState().addToQueue(items.filter((item) => !present.has(item.id)));
    const recovered = !recoveryHandled && deps.recovery?.() !== undefined;
    recoveryHandled = true;
    if (recovered && items.some((item) => item.status === "interrupted")) {
      // The user did not stop this run: the window's page went away under it. It goes on by itself.
      void worker.resumeUploads();
    }
  }

  function onSession() {
    const token = session.token();
    const owner = session.owner();
    if (token !== lastToken) {
      // Rows queued in the old session are not sent in the new one; what the host holds comes back.
      void takeBack().then(pump);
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

  const worker: UploadWorker = {
    start() {
      stopped = false;
      const stops = [
        host.onEvents(onEvents),
        store.onStatusChange(onStatusChanges),
        session.subscribe(onSession),
        network.onChange((available) => (available ? pump() : void takeBack())),
      ];
      lastToken = session.token();
      lastOwner = session.owner();
      // A page started again under a running app knows of no pause the host may still hold: it ends it,
      // as the run it takes up goes on by itself.
      if (deps.recovery?.() !== undefined) {
        void host.pause(false).catch((failure) => console.warn("The host's pause could not be ended:", failure));
      }
      if (lastOwner && session.confirmed()) void restore(lastOwner);
      return () => {
        stopped = true;
        for (const stop of stops) stop();
        for (const timer of retryTimers.values()) clearTimeout(timer);
        retryTimers.clear();
      };
    },

    async runUploads(files, patient, onUploaded, origin) {
      const patientName = `${patient.firstName} ${patient.lastName}`;
      const owner = session.owner();
      const token = session.token();
      const addedAt = now();
      const items: QueueItem[] = files.map((file) => ({
        id: crypto.randomUUID(),
        file,
        patientId: patient.id,
        patientName,
        status: "pending",
        size: chosenSize(file),
        addedAt,
        ...(owner ? { owner } : {}),
        ...(origin ? { source: origin.source } : {}),
        ...(origin?.keys.has(file) ? { watchKey: origin.keys.get(file) } : {}),
      }));
      // The rows are kept (synced to the disk) before any of them is sent: a crash never leaves an upload
      // the queue does not know of. The first uploads are made ready meanwhile, and they go to the host in
      // the same turn as the rows appear, before the page draws them.
      const keeping = persistence.add(items);
      const first = items.slice(0, READY_AHEAD);
      const making = first.map((item) =>
        service.uploadJob(item.id, item.file, item.patientId, item.size ?? item.file.size).then(
          (job) => void ready.set(item.id, job),
          // Made again by the pump, which fails the row with the cause.
          () => {},
        ),
      );
      try {
        await Promise.all([keeping, ...making]);
      } catch (failure) {
        for (const item of first) ready.delete(item.id);
        throw failure;
      }
      store.getState().addToQueue(items);
      const ids = items.map((item) => item.id);
      await enqueue(ids, onUploaded, undefined, token);
      await deps.afterRun(ids);
    },

    async resumeUploads(onUploaded = () => {}) {
      const owner = session.owner();
      const state = store.getState();
      const ids = state.order.filter((id) => {
        const item = state.rows.get(id)!;
        return item.status === "interrupted" && item.owner === owner;
      });
      store.getState().updateItems(ids.map((id) => [id, { status: "pending", tries: 0 }]));
      // Any of them may have gone out before the app stopped, whatever its row said: each is looked for.
      await enqueue(ids, onUploaded, (item) => item.startedAt ?? item.addedAt ?? 0);
      await deps.afterRun(ids);
    },

    async retryUploads(ids) {
      const again = ids.filter((id) => {
        const item = rowOf(id);
        return item !== undefined && worker.canRetry(item);
      });
      store
        .getState()
        .updateItems(again.map((id) => [id, { status: "pending", error: undefined, tries: 0, retryAt: undefined }]));
      persistence.setStatus(again, "pending");
      await enqueue(again, () => {});
      await deps.afterRun(again);
    },

    discardInterrupted() {
      const owner = session.owner();
      store.getState().removeWhere((item) => item.status === "interrupted" && item.owner === owner);
    },

    pauseUploads(pause) {
      if (pause === paused) return pausing;
      // Nothing more is handed over from the press on; the host is told in the order of the presses, and a
      // press already undone by the next one is not told at all.
      paused = pause;
      store.getState().setPaused(pause);
      const step = async () => {
        if (pause !== paused) return;
        let cut: string[] = [];
        try {
          cut = await host.pause(pause);
        } catch (failure) {
          console.error("The host did not take the pause:", failure);
        }
        if (pause) {
          // What the host holds and has not started comes back, and the rows cut off go back to waiting
          // (their reports come as events), before the pause can end: after it everything goes again in the
          // queue's order.
          await takeBack();
          await Promise.race([offWire(cut), new Promise((resolve) => setTimeout(resolve, CUT_REPORT_WAIT_MS))]);
        }
        if (!paused) pump();
      };
      pausing = pausing.then(step);
      return pausing;
    },

    canRetry(item) {
      return (
        item.status === "error" &&
        (item.owner === undefined || item.owner === session.owner()) &&
        session.token() !== null
      );
    },
  };
  return worker;
}
