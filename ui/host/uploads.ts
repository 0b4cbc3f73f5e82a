// Uploads handed to the host in batches. The host starts them in the order given, up to its "files sent at
// once" together, the next the moment one before has ended, with no call from the page in between; it
// tells the page each one's start, progress and outcome in "upload" events (host/events.ts), the start of
// the next in the same batch as the end of the one it follows. The page decides what goes and in which
// order: it hands over only what is due, and takes back (cancels) what has not started when its plans
// change.

import { onHostEvent } from "./events";
import { bodyStream, buildResponse, type PreparedRequest } from "./fetch";
import { invokeCommand } from "./invoke";
import type { UploadEvent, UploadResponse } from "./types";

/** One upload, ready to go: the request, and the id its events carry. */
export interface UploadJob extends PreparedRequest {
  id: string;
}

/** Queues the uploads after any queued earlier, in one call. */
export async function sendUploads(jobs: readonly UploadJob[]): Promise<void> {
  if (jobs.length === 0) return;
  const length = jobs.reduce((sum, job) => sum + job.body.length, 0);
  const payload = new Uint8Array(length);
  let at = 0;
  for (const job of jobs) {
    payload.set(job.body, at);
    at += job.body.length;
  }
  await invokeCommand(
    "plugin:http|upload_send",
    { jobs: jobs.map((job) => ({ id: job.id, clientConfig: job.clientConfig, length: job.body.length })) },
    length > 0 ? payload : undefined,
  );
}

/** Takes back queued uploads that have not started (all of them without `ids`); answers the ids taken back. */
export async function cancelUploads(ids?: readonly string[]): Promise<string[]> {
  const answer = await invokeCommand<{ cancelled: string[] }>("plugin:http|upload_cancel", ids ? { ids } : {});
  return answer.cancelled;
}

export interface UploadSettings {
  /** Uploads on the wire together, 1 to 6 (the host fails others with its invalid-args text). */
  filesAtOnce: number;
  /** The speed limit of all uploads together, in bits per second (a positive integer); null for none. */
  limitBitsPerSecond: number | null;
}

/**
 * Tells the host how many uploads to send at once and how fast all of them together may go. Takes effect at
 * once, on the uploads already going too: a smaller number lets those on the wire finish.
 */
export async function uploadSettings(settings: UploadSettings): Promise<void> {
  await invokeCommand("plugin:http|upload_settings", {
    filesAtOnce: settings.filesAtOnce,
    limitBitsPerSecond: settings.limitBitsPerSecond,
  });
}

/**
 * Pauses sending (every upload on the wire is cut off and reported failed with `paused`; the ones held and
 * any handed over later wait) or ends the pause. Answers the ids cut off.
 */
export async function pauseUploads(paused: boolean): Promise<string[]> {
  const answer = await invokeCommand<{ cut?: string[] } | null>("plugin:http|upload_pause", { paused });
  return answer?.cut ?? [];
}

/** Calls `listener` with each batch of upload events; answers the unsubscribe. */
export function onUploadEvents(listener: (events: UploadEvent[]) => void): () => void {
  return onHostEvent("upload", (detail) => listener(detail.events));
}

/** The upload's response as a Response, its body read from the host when it did not come along. */
export function uploadResponse(response: UploadResponse): Response {
  // An empty body is none: a response of status 204 may not be given one.
  const body = response.body ? response.body : response.rid !== undefined ? bodyStream(response.rid) : null;
  return buildResponse(response, body);
}
