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
//
// This file holds what the rest of the page sees (the worker's dependencies and its interface) and the
// runs; the jobs inside are each a module of their own, made here with what they need: the job table and
// the rows due (dueRows.ts), the waits before a retry (retryTimers.ts), the handing over to the host and
// the host's side of a pause (hostHandover.ts), the host's reports (hostReports.ts), what a try came to
// (tryOutcome.ts), the lookup of lost answers (lostAnswerLookup.ts, beside lostAnswers.ts), and the queue
// and the session followed (queueFollow.ts).

import type { UploadEvent } from "../host/types";
import type { UploadJob } from "../host/uploads";
import type { FileRecord, Listing, Patient } from "../service/types";
import { chosenSize } from "./acceptance";
import { createJobTable } from "./dueRows";
import { createHostHandover } from "./hostHandover";
import { createHostReports } from "./hostReports";
import { createLostAnswerLookup } from "./lostAnswerLookup";
import type { IdentifyInstances } from "./lostAnswers";
import type { QueuePersistence } from "./queuePersistence";
import { createQueueFollow } from "./queueFollow";
import { createRetryTimers } from "./retryTimers";
import { createTryOutcomes } from "./tryOutcome";
import type { QueueItem, UploadStore } from "./uploadStore";

export { partialText, SIGNED_OUT_TEXT, UNREADABLE_TEXT } from "./workerTexts";

/** What a run tells its caller about each file the service has taken. */
export type UploadStep = (record: FileRecord) => void;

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
   * Queues the files for the patient and uploads them in queue order with every other row of the queue.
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

// Uploads made ready for the host while their rows are being kept (see runUploads), at most this many.
const READY_AHEAD = 8;

export function createUploadWorker(deps: UploadWorkerDeps): UploadWorker {
  const { store, persistence, host, service, session, network } = deps;
  const now = deps.now ?? Date.now;
  const rowOf = (id: string) => store.getState().rows.get(id);

  const table = createJobTable();
  const { jobs, ready, reporters } = table;
  let stopped = false;
  const stoppedNow = () => stopped;
  const timers = createRetryTimers({
    has: (id) => jobs.has(id),
    due: (id) => {
      table.insertDue(id);
      handover.pump();
    },
  });

  const settle = (id: string) => {
    const job = jobs.get(id);
    if (!job) return;
    jobs.delete(id);
    reporters.delete(id);
    ready.delete(id);
    timers.clear(id);
    table.dropDue(id);
    job.settle();
  };

  const lookUp = createLostAnswerLookup({ ...deps, table, rowOf, settle });
  const handover = createHostHandover({
    ...deps,
    table,
    rowOf,
    settle,
    lookUp,
    fail: (id, failure) => outcomes.fail(id, failure, null),
    stopped: stoppedNow,
  });
  const outcomes = createTryOutcomes({
    ...deps,
    table,
    timers,
    now,
    rowOf,
    settle,
    ended: (id) => handover.ended(id),
    pump: () => handover.pump(),
  });
  const onEvents = createHostReports({ ...deps, table, handover, outcomes, now, rowOf });
  const follow = createQueueFollow({ ...deps, handover, settle, stopped: stoppedNow, worker: () => worker });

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
          table.add(id, {
            patientName: item.patientName,
            onUploaded,
            token,
            settle: resolve,
            ...(since !== undefined ? { lookSince: since } : {}),
          });
          table.insertDue(id);
        }),
    );
    handover.pump();
    return Promise.all(done).then(() => undefined);
  };

  const worker: UploadWorker = {
    start() {
      stopped = false;
      const stops = [
        host.onEvents(onEvents),
        store.onStatusChange(follow.onStatusChanges),
        session.subscribe(follow.onSession),
        network.onChange((available) => (available ? handover.pump() : void handover.takeBack())),
      ];
      const owner = follow.begin();
      // A page started again under a running app knows of no pause the host may still hold: it ends it,
      // as the run it takes up goes on by itself.
      if (deps.recovery?.() !== undefined) {
        void host.pause(false).catch((failure) => console.warn("The host's pause could not be ended:", failure));
      }
      if (owner && session.confirmed()) void follow.restore(owner);
      return () => {
        stopped = true;
        for (const stop of stops) stop();
        timers.clearAll();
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
      return handover.pause(pause);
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
