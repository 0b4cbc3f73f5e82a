// What a try came to, as the host told it: a row stored (or stored in part), put back to wait and come due
// again (a transient failure, a pause), or failed for good with the words it shows.

import type { FileRecord } from "../service/types";
import type { Job, JobTable } from "./dueRows";
import type { RetryTimers } from "./retryTimers";
import { judgeFailure, retryDelay } from "./retryPolicy";
import type { QueueItem } from "./uploadStore";
import type { UploadWorkerDeps } from "./uploadWorker";
import { failureText, IDLE, partialText } from "./workerTexts";

// The try again of a file stored in part, made by itself once.
const PARTIAL_RETRY_MS = 1000;

/** How a try without an answer went, as the host told it. */
export interface TryOutcome {
  transient: boolean;
  bodySent: boolean;
  paused?: boolean;
}

export interface TryOutcomes {
  /** The host has the service's answer: the row ends by what the record says was stored. */
  finish: (id: string, answer: Promise<FileRecord>) => Promise<void>;
  /** No usable answer: `outcome` is null when the request never went out as the host tells it. */
  fail: (id: string, failure: unknown, outcome: TryOutcome | null) => void;
}

export function createTryOutcomes(
  deps: Pick<UploadWorkerDeps, "store" | "persistence" | "network" | "instances"> & {
    table: JobTable;
    timers: RetryTimers;
    now: () => number;
    rowOf: (id: string) => QueueItem | undefined;
    settle: (id: string) => void;
    /** The row left the wire. */
    ended: (id: string) => void;
    pump: () => void;
  },
): TryOutcomes {
  const { store, persistence, network, table, timers, now, rowOf, settle, ended, pump } = deps;
  const { jobs, insertDue } = table;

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
      timers.wait(id, PARTIAL_RETRY_MS);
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
      timers.wait(id, delay);
    } else {
      const text = failureText(failure);
      store.getState().updateItem(id, { status: "error", error: text, retryAt: undefined, ...IDLE });
      persistence.setStatus([id], "error", text);
      settle(id);
    }
    pump();
  }

  return { finish, fail };
}
