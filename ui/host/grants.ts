// Files the user chose reach the page from the host as File objects that name a grant and carry no bytes:
// the host streams them from disk when they are uploaded, and serves their bytes to the page only when
// some view needs them.

import { invokeCommand } from "./invoke";

/** The host's grant behind a File, if it came from a drop or the file dialog through the host. */
export function grantOf(file: Blob): string | undefined {
  const grant = (file as { tarnwickGrant?: unknown }).tarnwickGrant;
  return typeof grant === "string" ? grant : undefined;
}

/** Keeps the grants for later runs (files waiting in the upload queue). */
export function retainGrants(ids: string[]): Promise<void> {
  return invokeCommand<void>("plugin:file_grants|retain", { ids });
}

/** Lets the grants go: their files were sent, or the user discarded them. */
export function releaseGrants(ids: string[]): Promise<void> {
  return invokeCommand<void>("plugin:file_grants|release", { ids });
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

/**
 * The first `length` bytes of a file (fewer when the file is shorter). A granted file's bytes come from the
 * host, which reads only that much of it from disk; any other file is sliced where it is. Rejects with the
 * host's text ("File not found", ...) when the host cannot read the file, and when `signal` aborts.
 */
export async function readHead(file: File, length: number, signal?: AbortSignal): Promise<Uint8Array> {
  const grant = grantOf(file);
  if (grant === undefined) return new Uint8Array(await file.slice(0, length).arrayBuffer());
  const bridge = window.__TARNWICK__;
  if (!bridge) throw "The host bridge is not available";
  const grantBase = bridge.commandBase.replace(/__cmd\/$/, "__grant/");
  const response = await fetch(`${grantBase}${encodeURIComponent(grant)}?bytes=${length}`, {
    method: "POST",
    headers: { "X-Tarnwick-Key": bridge.key },
    ...(signal ? { signal } : {}),
  });
  if (!response.ok) throw (await response.text()) || `HTTP ${response.status}`;
  return new Uint8Array(await response.arrayBuffer());
}

/**
 * The texts the host fails an upload with when a granted file is no longer the one chosen, or when it stopped
 * answering (a network share that hangs) for the host's stall limit.
 */
export const GRANT_FAILURE_TEXTS: ReadonlySet<string> = new Set([
  "File not found",
  "File changed since it was added",
  "File could not be read",
]);
