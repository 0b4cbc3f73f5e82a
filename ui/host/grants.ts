// Files the user chose reach the page from the host as File objects that name a grant and carry no bytes:
// the host streams them from disk when they are uploaded, and reads the DICOM headers of some for the checks
// made before an upload and for watch matching.

import { FILE_UNREADABLE } from "./failureTexts";
import type { HostFile } from "./types";
import { invokeCommand } from "./invoke";

/** The host's grant behind a File, if it came from a drop or the file dialog through the host. */
export function grantOf(file: Blob): string | undefined {
  const grant = (file as { tarnwickGrant?: unknown }).tarnwickGrant;
  return typeof grant === "string" ? grant : undefined;
}

/** For each grant, why its file can no longer be sent ("File not found", ...), or null when it can. */
export function checkGrants(ids: string[]): Promise<Record<string, string | null>> {
  return invokeCommand<Record<string, string | null>>("plugin:file_grants|check", { ids });
}

/** A File standing for a granted file: name, type and size as chosen, no bytes. */
export function grantedFile(grant: string, name: string, size: number, type = "", lastModified = 0): File {
  const file = new File([], name, { type, lastModified });
  Object.defineProperty(file, "size", { value: size });
  Object.defineProperty(file, "tarnwickGrant", { value: grant });
  return file;
}

/** Whether the host found the file to be a DICOM media export's index (DICOMDIR), which is never uploaded. */
export function isExportIndex(file: Blob): boolean {
  return (file as { tarnwickIndex?: unknown }).tarnwickIndex === true;
}

/** The File a file the host granted stands as: name, type, size and folder path as the host gave them. */
export function hostFileStandIn(f: HostFile): File {
  const file = grantedFile(f.grant, f.name, f.size, f.type, f.lastModified);
  if (f.index) Object.defineProperty(file, "tarnwickIndex", { value: true });
  if (f.relativePath) {
    Object.defineProperty(file, "webkitRelativePath", { value: f.relativePath });
    Object.defineProperty(file, "path", { value: "/" + f.relativePath });
  }
  return file;
}

// Files asked of the host in one call at most: a batch of CT slices is read in a few calls, not one per file.
const FACTS_PER_CALL = 1000;

/** The three groups of a DICOM person name, each decoded, with its "^" separators kept. */
export interface PersonNameGroups {
  alphabetic: string;
  ideographic: string;
  phonetic: string;
}

/** What the host read from a DICOM file's header (everything decoded to text; empty when absent). */
export interface DicomFacts {
  kind: "dicom";
  /** Patient's Name (0010,0010) whole: "=" between its groups, "^" within them. */
  patientName: string;
  nameGroups: PersonNameGroups;
  patientId: string;
  studyUid: string;
  seriesUid: string;
  sopInstanceUid: string;
  modality: string;
  /** The file is a media export's index (a DICOMDIR), not a document of the patient. */
  index: boolean;
}

/** The host's answer for one file: its facts, not DICOM at all, or unreadable with the host's text. */
export type DicomFactsAnswer = DicomFacts | { kind: "not-dicom" } | { kind: "unreadable"; error: string };

/**
 * The DICOM facts of each file, in order. The host reads granted files, many in one call, only up to the
 * header's series (never pixel data), and answers each file on its own: one that stops answering fails after
 * the host's stall limit without holding the others. A file the host did not grant cannot be read here.
 * Rejects when `signal` aborts.
 */
export async function dicomFacts(files: readonly File[], signal?: AbortSignal): Promise<DicomFactsAnswer[]> {
  const answers = new Array<DicomFactsAnswer>(files.length);
  const granted: number[] = [];
  for (const [index, file] of files.entries()) {
    if (grantOf(file) !== undefined) granted.push(index);
    else answers[index] = { kind: "unreadable", error: FILE_UNREADABLE };
  }
  for (let from = 0; from < granted.length; from += FACTS_PER_CALL) {
    const part = granted.slice(from, from + FACTS_PER_CALL);
    const entries = await abortable(
      invokeCommand<DicomFactsAnswer[]>("plugin:file_grants|dicom_facts", {
        ids: part.map((index) => grantOf(files[index])),
      }),
      signal,
    );
    for (const [i, index] of part.entries()) {
      answers[index] = entries[i] ?? { kind: "unreadable", error: FILE_UNREADABLE };
    }
  }
  return answers;
}

function abortable<T>(work: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return work;
  if (signal.aborted) return Promise.reject(new Error("Request cancelled"));
  return new Promise<T>((resolve, reject) => {
    const abort = () => reject(new Error("Request cancelled"));
    signal.addEventListener("abort", abort, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener("abort", abort));
  });
}
