// The upload queue on disk. The host keeps it in a database of its own ("plugin:upload_queue|..."), one row
// per file the user chose through it (each row holds its file's grant), owned by the user who queued it.
// The page adds a drop's rows in one call and says when a row fails for good, is sent again by hand or goes
// away; the host marks each row itself as its upload starts and ends, so a run costs no call per file.
// When the same user is signed in again, the rows that were not sent come back "interrupted" and wait for
// Resume or Discard; another user never sees them.

import { checkGrants, grantedFile, grantOf } from "../host/grants";
import { invokeCommand } from "../host/invoke";
import type { QueueSaving } from "../host/events";
import { noteQueueSaving } from "./queueSaving";
import type { QueueItem, QueueStatus } from "./uploadStore";

/** One kept row, as the host keeps it. */
export interface KeptRow {
  id: string;
  owner: string;
  patientId: string;
  patientName: string;
  grant: string;
  name: string;
  size: number;
  type: string;
  status: "pending" | "uploading" | "interrupted" | "error";
  error?: string;
  addedAt?: number;
  startedAt?: number;
  wasInFlight?: boolean;
  /** The watched folder the file came from (its name). */
  source?: string;
  /** With a watched file: its key in the host's ledger, written with the row in one go. */
  watchKey?: string;
}

/** What the upload worker keeps on disk, and brings back. */
export interface QueuePersistence {
  /** The owner's kept rows as queue rows: "error" with their failure, any other "interrupted". */
  load(owner: string): Promise<QueueItem[]>;
  /** Keeps the rows of files the host granted, in one go; other rows live in memory only. */
  add(items: readonly QueueItem[]): Promise<void>;
  /** The rows failed for good ("error", with the text) or wait to be sent again ("pending"). */
  setStatus(ids: readonly string[], status: "error" | "pending", error?: string): void;
  /** The rows are gone from the queue (or were uploaded without the host's knowing: found on the service). */
  remove(ids: readonly string[]): void;
  /** The row was uploaded: the host has let it go already. */
  forget(id: string): void;
  /**
   * Answers once none of these uploads is on the wire in the host: one whose page went away runs on to its
   * end, and whether the service holds it is known only after that.
   */
  settled(ids: readonly string[]): Promise<void>;
}

const KEPT_STATUSES: ReadonlySet<string> = new Set(["pending", "uploading", "interrupted", "error"]);

/** Whether a value from the host is a usable kept row. */
export function isKeptRow(value: unknown): value is KeptRow {
  const row = value as Partial<KeptRow> | null;
  return (
    typeof row === "object" &&
    row !== null &&
    typeof row.id === "string" &&
    typeof row.patientId === "string" &&
    typeof row.patientName === "string" &&
    typeof row.grant === "string" &&
    typeof row.name === "string" &&
    typeof row.size === "number" &&
    typeof row.owner === "string" &&
    KEPT_STATUSES.has(row.status as QueueStatus)
  );
}

/**
 * A kept row back in the queue: not sent yet, so "interrupted"; failed rows keep their failure. After an
 * unclean end (a crash, a kill, a power cut) the last marks may be missing, so any row may be on the
 * service already: each is looked up there before it is sent again, failed rows included.
 */
export function restoredItem(row: KeptRow, failure: string | null | undefined, uncleanEnd = false): QueueItem {
  const file = grantedFile(row.grant, row.name, row.size, row.type ?? "");
  const base = {
    id: row.id,
    file,
    patientId: row.patientId,
    patientName: row.patientName,
    owner: row.owner,
    size: row.size,
    ...(row.addedAt ? { addedAt: row.addedAt } : {}),
    ...(typeof row.source === "string" && row.source !== "" ? { source: row.source } : {}),
  };
  const lookFirst = uncleanEnd ? { wasInFlight: true } : {};
  if (failure) return { ...base, status: "error", error: failure, ...lookFirst };
  if (row.status === "error") return { ...base, status: "error", error: row.error ?? "Upload failed", ...lookFirst };
  return {
    ...base,
    status: "interrupted",
    ...(row.startedAt !== undefined ? { startedAt: row.startedAt } : {}),
    wasInFlight: row.status === "uploading" || row.wasInFlight === true || uncleanEnd,
  };
}

function keptRow(item: QueueItem): KeptRow | null {
  const grant = grantOf(item.file);
  if (!grant || !item.owner || item.status !== "pending") return null;
  return {
    id: item.id,
    owner: item.owner,
    patientId: item.patientId,
    patientName: item.patientName,
    grant,
    name: item.file.name,
    size: item.size ?? item.file.size,
    type: item.file.type,
    status: "pending",
    addedAt: item.addedAt ?? Date.now(),
    ...(item.source !== undefined ? { source: item.source } : {}),
    ...(item.watchKey !== undefined ? { watchKey: item.watchKey } : {}),
  };
}

/**
 * The queue kept by the host. A write the disk refused fails its command; the host holds the change and
 * writes it once it can, and tells the page meanwhile (queueSaving.ts: the bar above the queue). The
 * queue goes on working in memory either way.
 */
export function hostQueuePersistence(): QueuePersistence {
  // The rows the host keeps, so that rows it does not keep cost no call when they change or go.
  const kept = new Set<string>();
  const quietly = (what: string, call: Promise<unknown>) =>
    call.catch((failure) => console.warn(`The upload queue on disk could not be ${what}:`, failure));

  return {
    async load(owner) {
      type Loaded = { rows?: unknown; setAside?: boolean; saving?: QueueSaving; uncleanEnd?: boolean };
      let answer: Loaded;
      try {
        answer = await invokeCommand<Loaded>("plugin:upload_queue|load", { owner });
      } catch (failure) {
        console.warn("The upload queue is kept in memory only:", failure);
        return [];
      }
      if (answer.setAside) {
        console.warn("The upload queue on disk could not be read; it was set aside and the queue starts empty");
      }
      if (answer.saving && typeof answer.saving.saved === "boolean") noteQueueSaving(answer.saving);
      const rows = Array.isArray(answer.rows) ? answer.rows.filter(isKeptRow) : [];
      let failures: Record<string, string | null> = {};
      try {
        if (rows.length > 0) failures = await checkGrants(rows.map((row) => row.grant));
      } catch {
        // Checked again when each file is sent.
      }
      for (const row of rows) kept.add(row.id);
      return rows.map((row) => restoredItem(row, failures[row.grant], answer.uncleanEnd === true));
    },
    async add(items) {
      const rows = items.map(keptRow).filter((row): row is KeptRow => row !== null);
      if (rows.length === 0) return;
      for (const row of rows) kept.add(row.id);
      await quietly("added to", invokeCommand("plugin:upload_queue|add", { rows }));
    },
    setStatus(ids, status, error) {
      const known = ids.filter((id) => kept.has(id));
      if (known.length === 0) return;
      void quietly(
        "changed",
        invokeCommand("plugin:upload_queue|set", { ids: known, status, ...(error !== undefined ? { error } : {}) }),
      );
    },
    remove(ids) {
      const known = ids.filter((id) => kept.delete(id));
      if (known.length === 0) return;
      void quietly("changed", invokeCommand("plugin:upload_queue|remove", { ids: known }));
    },
    forget(id) {
      kept.delete(id);
    },
    async settled(ids) {
      const known = ids.filter((id) => kept.has(id));
      if (known.length === 0) return;
      await quietly("asked about", invokeCommand("plugin:upload_queue|settled", { ids: known }));
    },
  };
}
