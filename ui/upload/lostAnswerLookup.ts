// The rows at the front of the queue that the service may hold already (a try whose answer was lost, a row
// interrupted on its way), looked for there in one go before anything after them is sent: the ones found
// end as stored, and the rest go as if never sent.

import type { FileRecord } from "../service/types";
import type { JobTable } from "./dueRows";
import { findStored, type LostAnswer } from "./lostAnswers";
import type { QueueChanges, QueueItem } from "./uploadStore";
import type { UploadWorkerDeps } from "./uploadWorker";
import { IDLE } from "./workerTexts";

// Rows looked up on the service at once.
const LOOKUP_BATCH = 500;

export function createLostAnswerLookup(
  deps: Pick<UploadWorkerDeps, "store" | "persistence" | "service" | "instances"> & {
    table: JobTable;
    rowOf: (id: string) => QueueItem | undefined;
    settle: (id: string) => void;
  },
): () => Promise<void> {
  const { store, persistence, service, table, rowOf, settle } = deps;
  const { jobs, due } = table;

  return async function lookUp(): Promise<void> {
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
  };
}
