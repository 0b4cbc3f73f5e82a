// The DICOM instances this app has sent to each patient, kept by the host (plugin:upload_queue|sent_instances
// and |remember_sent). A file's identity in a media export is its SOP Instance UID, not its name: exports name
// every series' slices IMG00001, IMG00002…, and a scanner's slices share one size. So the check for files a
// patient already has and the lookup of a lost answer go by UID where the file has one, and by name and size
// only for files that have none or records whose instance is not known.

import { dicomFacts } from "../host/grants";
import { invokeCommand } from "../host/invoke";
import type { FileRecord } from "../service/types";

export interface SentInstance {
  uid: string;
  /** The service's record of it; "" when its answer was never read. */
  recordId: string;
  name: string;
  size: number;
  /** ms since the epoch */
  sentAt: number;
}

/** The patient's kept instances among `uids`, and those kept with one of `recordIds`. */
export async function sentInstances(
  patientId: string,
  uids: readonly string[],
  recordIds: readonly string[] = [],
): Promise<SentInstance[]> {
  if (uids.length === 0 && recordIds.length === 0) return [];
  const answer = await invokeCommand<{ instances: SentInstance[] }>("plugin:upload_queue|sent_instances", {
    patientId,
    uids: [...uids],
    recordIds: [...recordIds],
  });
  return answer.instances;
}

/** Keeps what was sent: the file's UID with the record the service made of it. */
export async function rememberSent(
  patientId: string,
  instances: ReadonlyArray<Pick<SentInstance, "uid" | "recordId" | "name" | "size">>,
): Promise<void> {
  if (instances.length === 0) return;
  await invokeCommand("plugin:upload_queue|remember_sent", { patientId, instances: [...instances] });
}

// Each file's SOP Instance UID once read (null: not DICOM, or none could be read). Kept by file, since a
// row's file is the very object the checks before it read, and the file's grant goes once it is stored.
const uidOfFile = new WeakMap<Blob, string | null>();

/** The file's SOP Instance UID as last read, null when it has none, undefined when it was never read. */
export function knownUid(file: Blob): string | null | undefined {
  return uidOfFile.get(file);
}

/** Notes what the DICOM facts said of the file's instance. */
export function noteUid(file: Blob, uid: string | null): void {
  uidOfFile.set(file, uid || null);
}

/** What the checks know of instances for one patient: each held file's UID and the kept instances. */
export interface KnownInstances {
  uidOf(file: File): string | null | undefined;
  /** Kept instances of the patient, by UID and by record. */
  byUid: ReadonlyMap<string, SentInstance>;
  byRecord: ReadonlyMap<string, SentInstance>;
}

export function knownInstances(sent: readonly SentInstance[], uidOf = knownUid): KnownInstances {
  return {
    uidOf,
    byUid: new Map(sent.map((s) => [s.uid, s])),
    byRecord: new Map(sent.filter((s) => s.recordId !== "").map((s) => [s.recordId, s])),
  };
}

/**
 * Whether a stored record may be the file of this UID: not when the record is kept as another instance,
 * always when it is kept as this one; otherwise it is judged by name and size as before.
 */
export function recordMayBe(record: Pick<FileRecord, "id">, uid: string | null | undefined, known: KnownInstances) {
  const kept = known.byRecord.get(record.id);
  if (!kept || !uid) return "unknown" as const;
  return kept.uid === uid ? ("same" as const) : ("other" as const);
}

/** Reads the DICOM facts of files, in order (host/grants.ts dicomFacts). */
export type FactsReader = typeof dicomFacts;

/**
 * Reads and notes the SOP Instance UIDs of the DICOM files among `files` that were not read yet; a file that
 * cannot be read is noted as having none (it is then judged by name and size).
 */
export async function readInstanceUids(
  files: readonly File[],
  signal?: AbortSignal,
  read: FactsReader = dicomFacts,
): Promise<void> {
  const unread = files.filter((file) => file.type === "application/dicom" && knownUid(file) === undefined);
  if (unread.length === 0) return;
  try {
    const answers = await read(unread, signal);
    unread.forEach((file, i) => {
      const answer = answers[i];
      noteUid(file, answer?.kind === "dicom" ? answer.sopInstanceUid : null);
    });
  } catch (failure) {
    // Not noted: a later check may read them yet.
    console.warn("DICOM instances could not be read:", failure);
  }
}

/**
 * Keeps the instances of stored files in batches: a run of a 600-slice series makes a few calls, not one a
 * slice. Files whose UID is not known are not kept (they are judged by name and size).
 */
export function instanceKeeper(remember = rememberSent, delayMs = 200) {
  let pending = new Map<string, Array<Pick<SentInstance, "uid" | "recordId" | "name" | "size">>>();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const flush = () => {
    timer = undefined;
    const due = pending;
    pending = new Map();
    for (const [patientId, instances] of due) {
      remember(patientId, instances).catch((failure) => console.warn("The instances sent could not be kept:", failure));
    }
  };
  return {
    stored(patientId: string, file: File, size: number, record: Pick<FileRecord, "id">): void {
      const uid = knownUid(file);
      if (!uid) return;
      const list = pending.get(patientId) ?? [];
      list.push({ uid, recordId: record.id, name: file.name, size });
      pending.set(patientId, list);
      timer ??= setTimeout(flush, delayMs);
    },
    flush,
  };
}
