// The rows the upload worker was given (its job table) and the ones among them due to go, kept in queue
// order apart from the rest so that the cost of a file does not grow with the queue.

import type { UploadJob } from "../host/uploads";
import type { progressReporter } from "./uploadSpeed";
import type { UploadStep } from "./uploadWorker";

// What the worker knows of each row it was given: who gets its record, the session it belongs to, the run
// waiting for it to end, and, for a row the service may hold already, since when to look for it there.
export interface Job {
  seq: number;
  patientName: string;
  onUploaded: UploadStep;
  token: string | null;
  settle: () => void;
  lookSince?: number;
  /** The service stored only part of the file once already: the try again by itself was made. */
  partialTried?: boolean;
}

export interface JobTable {
  readonly jobs: Map<string, Job>;
  /** Rows due to go, by their place in the queue; the front goes first. */
  readonly due: string[];
  /** Uploads made ready ahead, by row: handed over as they are instead of being made again. */
  readonly ready: Map<string, UploadJob>;
  /** How fast each row on the wire goes. */
  readonly reporters: Map<string, ReturnType<typeof progressReporter>>;
  /** Takes the row in behind every row given before it. */
  add: (id: string, job: Omit<Job, "seq">) => void;
  /** Puts the row among those due, in its place by queue order (once). */
  insertDue: (id: string) => void;
  dropDue: (id: string) => void;
}

export function createJobTable(): JobTable {
  const jobs = new Map<string, Job>();
  const due: string[] = [];
  let nextSeq = 0;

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

  return {
    jobs,
    due,
    ready: new Map(),
    reporters: new Map(),
    add(id, job) {
      jobs.set(id, { seq: nextSeq++, ...job });
    },
    insertDue,
    dropDue,
  };
}
