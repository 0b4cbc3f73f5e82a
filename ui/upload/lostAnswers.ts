// Files the service may hold already: a try whose answer was lost after the whole body had gone out, or a
// row that was on its way when the app stopped. Before such a row is sent (again), the service is asked
// for the patient's files; a file of the row's name and size stored since the row's first try is taken as
// the row's, and is not sent twice.

import type { FileRecord, Listing } from "../service/types";
import { knownInstances, recordMayBe, type KnownInstances } from "./sentInstances";
import type { QueueItem } from "./uploadStore";

// The service's clock and ours may differ a little; a lost answer is looked for from this much earlier.
export const CLOCK_SLACK_MS = 2 * 60 * 1000;
const PAGE_LIMIT = 100;

export type ListPatientFiles = (query: {
  page: number;
  limit: number;
  patientId: string;
}) => Promise<Listing<FileRecord>>;

/** A row to look for, and since when its file may have been stored (ms since the epoch). */
export interface LostAnswer {
  item: QueueItem;
  since: number;
}

/** What is known of the instances of a page of the patient's records and of the rows' files. */
export type IdentifyInstances = (
  patientId: string,
  files: readonly File[],
  records: readonly FileRecord[],
) => Promise<KnownInstances>;

const nothingKnown: IdentifyInstances = async () => knownInstances([]);

/**
 * The stored record of each row found on the service, by row id. One listing per patient, newest first,
 * page after page until the files are older than the earliest row looked for; each stored file stands for
 * one row only. A DICOM row is never taken for a record kept as another instance (exports name the slices of
 * every series alike), and is taken for one kept as its own; other records go by name, size and time. A
 * listing that fails fails the whole look (the rows are then sent as they are not known).
 */
export async function findStored(
  rows: readonly LostAnswer[],
  listFiles: ListPatientFiles,
  identify: IdentifyInstances = nothingKnown,
): Promise<Map<string, FileRecord>> {
  const found = new Map<string, FileRecord>();
  const byPatient = new Map<string, LostAnswer[]>();
  for (const row of rows) {
    const list = byPatient.get(row.item.patientId);
    if (list) list.push(row);
    else byPatient.set(row.item.patientId, [row]);
  }
  for (const [patientId, wanted] of byPatient) {
    const oldest = Math.min(...wanted.map((row) => row.since)) - CLOCK_SLACK_MS;
    const open = new Set(wanted);
    for (let page = 1; open.size > 0; page++) {
      const listing = await listFiles({ page, limit: PAGE_LIMIT, patientId });
      const known = await identify(
        patientId,
        [...open].map((row) => row.item.file),
        listing.data,
      );
      for (const record of listing.data) {
        const stored = Date.parse(record.createdAt);
        for (const row of open) {
          const size = row.item.size ?? row.item.file.size;
          const verdict = recordMayBe(record, known.uidOf(row.item.file), known);
          if (verdict === "other") continue;
          const alike = record.name === row.item.file.name && record.size === size;
          if (verdict === "same" || (alike && stored >= row.since - CLOCK_SLACK_MS)) {
            found.set(row.item.id, record);
            open.delete(row);
            break;
          }
        }
      }
      const last = listing.data[listing.data.length - 1];
      if (!last || page >= listing.pagination.totalPages || Date.parse(last.createdAt) < oldest) break;
    }
  }
  return found;
}
