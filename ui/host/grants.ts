// Files the user chose reach the page from the host as File objects that name a grant and carry no bytes:
// the host streams them from disk when they are uploaded, and reads the first bytes of some for the checks
// made before an upload.

import type { HostFile } from "./events";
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

// Heads asked of the host in one call at most: a batch of CT slices is read in a few calls, not one per file.
const HEADS_PER_CALL = 1000;

/**
 * The first `length` bytes of each file (fewer when a file is shorter), in order; for a file that cannot be
 * read, the host's text ("File not found", ...) in its place. Granted files are read by the host, many in
 * one call and only that much of each; other files are sliced where they are. Rejects when `signal` aborts.
 */
export async function readHeads(
  files: readonly File[],
  length: number,
  signal?: AbortSignal,
): Promise<Array<Uint8Array | string>> {
  const heads = new Array<Uint8Array | string>(files.length);
  const granted: number[] = [];
  for (const [index, file] of files.entries()) {
    if (grantOf(file) !== undefined) granted.push(index);
    else heads[index] = new Uint8Array(await file.slice(0, length).arrayBuffer());
  }
  for (let from = 0; from < granted.length; from += HEADS_PER_CALL) {
    const part = granted.slice(from, from + HEADS_PER_CALL);
    const answer = await abortable(
      invokeCommand<Uint8Array>("plugin:file_grants|read_heads", {
        ids: part.map((index) => grantOf(files[index])),
        bytes: length,
      }),
      signal,
    );
    const view = new DataView(answer.buffer, answer.byteOffset, answer.byteLength);
    const indexLength = view.getUint32(0);
    const entries = JSON.parse(new TextDecoder().decode(answer.subarray(4, 4 + indexLength))) as Array<
      { length: number } | { error: string }
    >;
    let at = 4 + indexLength;
    for (const [i, entry] of entries.entries()) {
      if ("error" in entry) {
        heads[part[i]] = entry.error;
      } else {
        heads[part[i]] = answer.slice(at, at + entry.length);
        at += entry.length;
      }
    }
  }
  return heads;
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

/** The texts the host fails an upload with when a granted file is no longer the one chosen. */
export const GRANT_FAILURE_TEXTS: ReadonlySet<string> = new Set([
  "File not found",
  "File changed since it was added",
  "File could not be read",
]);
