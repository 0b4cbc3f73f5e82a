// Stand-ins for what the upload worker is made of, for unit tests: a host that sends the uploads handed to
// it to a fake service, `filesAtOnce` of them together in the order given, pauses as the real one does, and
// reports them as the real one does (the next start in the same batch as the end before it), a kept queue in memory, a
// session and a network that tests change by hand. The worker's own code, the request encoding and the
// reading of the service's answers are the real ones.

import { FILE_CHANGED } from "../host/failureTexts";
import { buildResponse } from "../host/fetch";
import { grantOf } from "../host/grants";
import type { UploadEvent } from "../host/types";
import type { UploadJob } from "../host/uploads";
import { uploadJob } from "../service/api";
import { readApiAnswer, serviceOrigin } from "../service/request";
import type { FileRecord, Listing } from "../service/types";
import type { QueuePersistence } from "../upload/queuePersistence";
import type { UploadWorkerDeps } from "../upload/uploadWorker";
import { createUploadStore, type QueueItem, type UploadStore } from "../upload/uploadStore";
import { serviceRequest, type Service, type ServiceRequest } from "./fakeHost";

const decoder = new TextDecoder();

export interface FakeUploadDeps extends UploadWorkerDeps {
  /** Answers uploads and file listings; by default every request fails with "no route for ...". */
  serve: Service;
  /** Every upload that reached the service, in order. */
  uploads: ServiceRequest[];
  /** Every listing asked of the service (looks for lost answers). */
  listings: string[];
  /** How a request the service threw for went, as the host would tell it. */
  failureOutcome: { transient: boolean; bodySent: boolean };
  /** The bytes of granted files, by grant. */
  files: Map<string, Uint8Array>;
  /** Upload batches handed to the host, and takings back. */
  sends: number;
  cancels: number;
  /** How many uploads the host sends at once (1 by default); a change takes effect at the next start. */
  filesAtOnce: number;
  /** The most uploads the host had on the wire at any moment. */
  mostOnWire: number;
  /** The ids the host holds and has not started, in order, and those on the wire. */
  held(): string[];
  onWire(): string[];
  /** Reports progress of the uploads on the wire (only `id`'s when given), as the host does. */
  progress(sent: number, total: number, id?: string): void;
  /**
   * What a pause does to an upload cut off: whether its whole body had gone out (by default not). A pause
   * reports every upload on the wire failed with `paused` at once; its answer, should it come, is dropped.
   */
  cutBodySent: boolean;
  /** The kept queue, by row id. */
  kept: Map<string, QueueItem & { keptStatus: string }>;
  session: UploadWorkerDeps["session"] & { set(token: string | null, owner?: string, confirmed?: boolean): void };
  network: UploadWorkerDeps["network"] & { set(available: boolean): void };
  runsEnded: string[][];
}

const noRoute: Service = (request) => {
  throw `no route for ${request.method} ${request.url}`;
};

/** The upload worker's dependencies, faked as described above, over `store` (a fresh one by default). */
export function fakeUploadDeps(store: UploadStore = createUploadStore()): FakeUploadDeps {
  const listeners = new Set<(events: UploadEvent[]) => void>();
  const emit = (events: UploadEvent[]) => {
    if (events.length === 0) return;
    for (const listener of listeners) listener(events);
  };
  const waiting: UploadJob[] = [];
  // The uploads on the wire; a cut one is dropped from here and its answer is not told.
  const onWire = new Set<string>();
  let paused = false;

  // Starts what may start now; answers the start events, told with whatever ended just before.
  const startMore = (): UploadEvent[] => {
    const started: UploadEvent[] = [];
    while (!paused && waiting.length > 0 && onWire.size < deps.filesAtOnce) {
      const job = waiting.shift()!;
      onWire.add(job.id);
      deps.mostOnWire = Math.max(deps.mostOnWire, onWire.size);
      started.push({ id: job.id, kind: "start" });
      void carry(job);
    }
    return started;
  };

  const carry = async (job: UploadJob) => {
    // The host reports outcomes a moment later, as its events arrive in their own turn.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const event = await answer(job);
    if (!onWire.delete(job.id)) return;
    emit([event, ...startMore()]);
  };

  const answer = async (job: UploadJob): Promise<UploadEvent> => {
    let body = job.body;
    const splice = job.clientConfig.fileBody;
    if (splice) {
      const bytes = deps.files.get(splice.grant);
      if (!bytes) return failed(job.id, "Unknown file grant");
      if (bytes.length !== splice.size) return failed(job.id, FILE_CHANGED);
      body = new Uint8Array([...job.body.subarray(0, splice.at), ...bytes, ...job.body.subarray(splice.at)]);
    }
    const request = serviceRequest(job.clientConfig, body);
    deps.uploads.push(request);
    let response: Response;
    try {
      response = await deps.serve(request);
    } catch (text) {
      return { id: job.id, kind: "failed", text: String(text), ...deps.failureOutcome };
    }
    const text = decoder.decode(await response.arrayBuffer());
    return {
      id: job.id,
      kind: "done",
      response: {
        status: response.status,
        statusText: response.statusText,
        headers: [...response.headers],
        url: request.url,
        body: text,
      },
    };
  };
  const failed = (id: string, text: string): UploadEvent => ({
    id,
    kind: "failed",
    text,
    transient: false,
    bodySent: false,
  });

  let token: string | null = "t1";
  let owner: string | undefined = "ada@clinic.test";
  let confirmed = true;
  const sessionListeners = new Set<() => void>();
  let available = true;
  const networkListeners = new Set<(available: boolean) => void>();

  const kept = new Map<string, QueueItem & { keptStatus: string }>();
  const persistence: QueuePersistence = {
    async load(who) {
      return [...kept.values()]
        .filter((row) => row.owner === who)
        .map(({ keptStatus, ...item }) =>
          keptStatus === "error"
            ? { ...item, status: "error" }
            : { ...item, status: "interrupted", wasInFlight: keptStatus === "uploading" || item.wasInFlight === true },
        );
    },
    async add(items) {
      for (const item of items) {
        if (grantOf(item.file) && item.owner) kept.set(item.id, { ...item, keptStatus: "pending" });
      }
    },
    setStatus(ids, status, error) {
      for (const id of ids) {
        const row = kept.get(id);
        if (row) kept.set(id, { ...row, keptStatus: status, ...(error !== undefined ? { error } : {}) });
      }
    },
    remove(ids) {
      for (const id of ids) kept.delete(id);
    },
    forget(id) {
      kept.delete(id);
    },
    settled: async () => {},
  };

  const deps: FakeUploadDeps = {
    store,
    persistence,
    serve: noRoute,
    uploads: [],
    listings: [],
    failureOutcome: { transient: false, bodySent: false },
    files: new Map(),
    sends: 0,
    cancels: 0,
    filesAtOnce: 1,
    mostOnWire: 0,
    cutBodySent: false,
    held: () => waiting.map((job) => job.id),
    onWire: () => [...onWire],
    kept,
    runsEnded: [],
    host: {
      async send(jobs) {
        deps.sends++;
        waiting.push(...jobs);
        emit(startMore());
      },
      async pause(pause) {
        paused = pause;
        const cut = pause ? [...onWire] : [];
        if (pause) {
          onWire.clear();
          emit(
            cut.map((id) => ({
              id,
              kind: "failed",
              text: "Paused",
              transient: true,
              bodySent: deps.cutBodySent,
              paused: true,
            })),
          );
        } else {
          emit(startMore());
        }
        return cut;
      },
      async cancel(ids) {
        deps.cancels++;
        const taken: string[] = [];
        for (let i = waiting.length - 1; i >= 0; i--) {
          if (!ids || ids.includes(waiting[i].id)) taken.unshift(...waiting.splice(i, 1).map((job) => job.id));
        }
        return taken;
      },
      onEvents(listener) {
        listeners.add(listener);
        return () => void listeners.delete(listener);
      },
      response: (event) => buildResponse(event.response, event.response.body || null),
    },
    service: {
      uploadJob,
      readRecord: (response) => readApiAnswer<FileRecord>(response),
      async listFiles(query) {
        const url = `${serviceOrigin}/api/files?page=${query.page}&limit=${query.limit}&patientId=${query.patientId}`;
        deps.listings.push(url);
        const response = await deps.serve(serviceRequest({ method: "GET", url, headers: [] }, new Uint8Array()));
        return readApiAnswer<Listing<FileRecord>>(response);
      },
    },
    session: {
      token: () => token,
      owner: () => owner,
      confirmed: () => confirmed && token !== null,
      subscribe(listener) {
        sessionListeners.add(listener);
        return () => void sessionListeners.delete(listener);
      },
      set(nextToken, nextOwner = owner, isConfirmed = true) {
        token = nextToken;
        owner = nextOwner;
        confirmed = isConfirmed;
        for (const listener of sessionListeners) listener();
      },
    },
    network: {
      available: () => available,
      onChange(listener) {
        networkListeners.add(listener);
        return () => void networkListeners.delete(listener);
      },
      set(next) {
        available = next;
        for (const listener of networkListeners) listener(next);
      },
    },
    afterRun: async (ids) => {
      deps.runsEnded.push([...ids]);
    },
    progress(sent, total, id) {
      emit(
        [...onWire]
          .filter((wire) => id === undefined || wire === id)
          .map((wire) => ({ id: wire, kind: "progress", sent, total })),
      );
    },
  };
  return deps;
}
