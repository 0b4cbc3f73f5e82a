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

/** The texts the host fails an upload with when a granted file is no longer the one chosen. */
export const GRANT_FAILURE_TEXTS: ReadonlySet<string> = new Set(["File not found", "File changed since it was added"]);
