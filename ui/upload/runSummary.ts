import { invokeCommand } from "../host/invoke";
import { uploadStore } from "./uploadStore";

/**
 * How a run ended, from its rows as they stand at the end (rows the user removed meanwhile are left out).
 * `patientName` is the one patient the run's files were for, or "" when they were for several (a resumed run).
 */
export interface RunSummary {
  uploaded: number;
  failed: number;
  patientName: string;
}

function summarizeRun(ids: readonly string[]): RunSummary {
  const patients = new Set<string>();
  let uploaded = 0;
  let failed = 0;
  const { rows } = uploadStore.getState();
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
 * Tells the host how the run of the rows `ids` ended, so that a user who went elsewhere while the files went
 * up learns it from a desktop notification. The host decides whether one is due: none while the window has
 * focus. Never rejects: a notification that cannot be shown changes nothing in the app.
 */
export async function announceRunEnd(ids: readonly string[]): Promise<void> {
  const summary = summarizeRun(ids);
  if (summary.uploaded + summary.failed === 0) return;
  try {
    await invokeCommand("notify_run_finished", { ...summary });
  } catch {
    // Nothing to tell the user: the queue shows the same outcome.
  }
}
