// The words the upload worker puts on a row that did not go, and the row's look once nothing is on the wire.

import { FILE_UNREADABLE, GRANT_FAILURE_TEXTS } from "../host/failureTexts";
import { formatFileSize } from "../browse/formatFileSize";

export const SIGNED_OUT_TEXT = "Not uploaded: signed out";
const FALLBACK_TEXT = "Upload failed";
/** The text of a file the service answered for but stored only part of. */
export function partialText(stored: number, sent: number): string {
  return `The service stored ${formatFileSize(stored)} of ${formatFileSize(sent)}; a partial copy is on the service`;
}

/** The text of a file whose read made no progress for too long. */
export const UNREADABLE_TEXT = FILE_UNREADABLE;

/** A row's progress, speed and time left, cleared. */
export const IDLE = { progress: undefined, speed: undefined, remaining: undefined } as const;

/** The words a row that failed for good shows: the cause's own when it is known to the user, else the fallback. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string" && (GRANT_FAILURE_TEXTS.has(failure) || failure === UNREADABLE_TEXT)) return failure;
  return FALLBACK_TEXT;
}
