import { invokeCommand } from "../host/invoke";
import type { UploadStore } from "./uploadStore";

/**
 * How a run ended, from its rows as they stand at the end (rows the user removed meanwhile are left out).
 * `patientName` is the one patient the run's files were for, or "" when they were for several (a resumed run).
 */
export interface RunSummary {
  uploaded: number;
  failed: number;
  patientName: string;
}

/** The run's summary from the rows in `store`: the store the run's worker writes, handed in by whoever asks. */
export function summarizeRun(store: Pick<UploadStore, "getState">, ids: readonly string[]): RunSummary {
  const patients = new Set<string>();
  let uploaded = 0;
  let failed = 0;
  const { rows } = store.getState();
  for (const id of ids) {
    const row = rows.get(id);
    if (!row || (row.status !== "completed" && row.status !== "error")) continue;
    if (row.status === "completed") uploaded++;
    else failed++;
    patients.add(row.patientName);
  }
  return { uploaded, failed, patientName: patients.size === 1 ? [...patients][0] : "" };
}

/**
 * Tells the host how the run of the rows `ids` (in `store`) ended, so that a user who went elsewhere while the files went
 * up learns it from a desktop notification. The host decides whether one is due: none while the window has
 * focus. Never rejects: a notification that cannot be shown changes nothing in the app.
 */
export async function announceRunEnd(store: Pick<UploadStore, "getState">, ids: readonly string[]): Promise<void> {
  const summary = summarizeRun(store, ids);
  if (summary.uploaded + summary.failed === 0) return;
  try {
    await invokeCommand("notify_run_finished", { ...summary });
  } catch {
    // Nothing to tell the user: the queue shows the same outcome.
  }
}
