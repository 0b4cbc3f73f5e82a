// The handing over of due rows to the host: what it holds and has not started, what it has on the wire,
// taking back what a change of plan (a retry come due, a sign-out, the network gone) puts behind, and the
// host's side of a pause. One pump at a time tops the host up; a call while it runs makes it go round again.

import type { UploadJob } from "../host/uploads";
import type { JobTable } from "./dueRows";
import type { QueueChanges, QueueItem } from "./uploadStore";
import type { UploadWorkerDeps } from "./uploadWorker";
import { failureText, IDLE, SIGNED_OUT_TEXT } from "./workerTexts";

// Rows handed to the host ahead of the one on the wire: enough that it never waits for the page between
// two files, even small ones sent in a fraction of a millisecond each while the page is busy drawing; a
// change of plan (a retry that came due, a sign-out) takes back what the host has not started, in one call.
const AHEAD_FILES = 1024;
const AHEAD_BYTES = 64 * 1024 * 1024;
// ...handed over in batches of at most this many, so that the first file goes out at once: the host is
// topped up once it holds fewer than REFILL_BELOW.
const SEND_CHUNK = 128;
const REFILL_BELOW = 512;
// How long a pause waits for the reports of the uploads it cut off before a Resume may go on without them.
const CUT_REPORT_WAIT_MS = 2000;

export interface HostHandover {
  /** Tops the host up with what is due, now or once the pump under way has gone round. */
  pump: () => void;
  /** Takes back what the host has not started (of `ids`, or all of it). */
  takeBack: (ids?: readonly string[]) => Promise<void>;
  /** Pauses or ends the pause; presses are told to the host one after another. */
  pause: (pause: boolean) => Promise<void>;
  /** The host started the row: it left what the host holds and is on the wire. */
  started: (id: string) => void;
  /** The host told the row's end before it started (or with it): it no longer holds it. */
  unhand: (id: string) => void;
  /** The row left the wire. */
  ended: (id: string) => void;
  isHanded: (id: string) => boolean;
  isOnWire: (id: string) => boolean;
}

export function createHostHandover(
  deps: Pick<UploadWorkerDeps, "store" | "persistence" | "host" | "service" | "session" | "network"> & {
    table: JobTable;
    rowOf: (id: string) => QueueItem | undefined;
    settle: (id: string) => void;
    lookUp: () => Promise<void>;
    fail: (id: string, failure: unknown) => void;
    stopped: () => boolean;
  },
): HostHandover {
  const { store, persistence, host, service, session, network, table, rowOf, settle } = deps;
  const { jobs, due, ready, insertDue } = table;

  // Rows handed to the host and not started yet, in the order given.
  let handed: string[] = [];
  // Rows the host has started and not yet told the end of.
  const onWire = new Set<string>();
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
        } while (pumpAgain && !deps.stopped());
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
    if (deps.stopped() || paused) return;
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
        await deps.lookUp();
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
      for (const job of batch) deps.fail(job.id, failure);
    }
  }

  return {
    pump,
    takeBack,

    pause(pause) {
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

    started(id) {
      handed = handed[0] === id ? handed.slice(1) : handed.filter((other) => other !== id);
      onWire.add(id);
    },
    unhand(id) {
      handed = handed.filter((other) => other !== id);
    },
    ended(id) {
      onWire.delete(id);
      table.reporters.delete(id);
      for (const listener of [...offWireListeners]) listener();
    },
    isHanded: (id) => handed.includes(id),
    isOnWire: (id) => onWire.has(id),
  };
}
