// The host's reports of the uploads it was handed (their start, progress and end, in batches) turned into
// the rows' states. A row is "uploading" only once the host has said it started: these reports are the
// one writer of that mark.

import type { UploadEvent } from "../host/types";
import type { JobTable } from "./dueRows";
import type { HostHandover } from "./hostHandover";
import type { TryOutcomes } from "./tryOutcome";
import { progressReporter } from "./uploadSpeed";
import type { QueueChanges, QueueItem } from "./uploadStore";
import type { UploadWorkerDeps } from "./uploadWorker";

export function createHostReports(
  deps: Pick<UploadWorkerDeps, "store" | "host" | "service"> & {
    table: JobTable;
    handover: HostHandover;
    outcomes: TryOutcomes;
    now: () => number;
    rowOf: (id: string) => QueueItem | undefined;
  },
): (events: UploadEvent[]) => void {
  const { store, host, service, table, handover, outcomes, now, rowOf } = deps;
  const { reporters } = table;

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

  // Outcomes take effect in the order the host told them, though reading an answer takes a while: the
  // rows end, and are announced, in the order their answers came (with several on the wire, the order in
  // which the service stored them, not always the queue's).
  let told: Promise<void> = Promise.resolve();
  const inOrder = (step: () => void | Promise<void>) => {
    told = told.then(step).catch((failure) => console.error("An upload's outcome was not taken:", failure));
  };

  return function onEvents(events: UploadEvent[]) {
    const progress: Array<[string, QueueChanges]> = [];
    for (const event of events) {
      const item = rowOf(event.id);
      switch (event.kind) {
        case "start":
          // The host tells the start of the next upload in the same batch as the end of the one before:
          // between two files of a run some row is always "uploading", and the drop zones stay off.
          handover.started(event.id);
          if (item?.status === "pending") startRow(event.id, item);
          break;
        case "progress": {
          const changes = item?.status === "uploading" ? reporters.get(event.id)?.(event.sent, event.total) : undefined;
          if (changes) progress.push([event.id, changes]);
          break;
        }
        case "done": {
          handover.unhand(event.id);
          const answer = service.readRecord(host.response(event));
          inOrder(() => outcomes.finish(event.id, answer));
          break;
        }
        case "failed":
          handover.unhand(event.id);
          inOrder(() =>
            outcomes.fail(event.id, event.text, {
              transient: event.transient,
              bodySent: event.bodySent,
              ...(event.paused ? { paused: true } : {}),
            }),
          );
          break;
      }
    }
    store.getState().updateItems(progress);
  };
}
