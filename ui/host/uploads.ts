// Uploads handed to the host in batches. The host sends them one after another, one on the wire at a time,
// the next the moment the one before has ended, with no call from the page in between; it tells the page
// each one's start, progress and outcome in "upload" events (host/events.ts). The page decides what goes
// and in which order: it hands over only what is due, and takes back (cancels) what has not started when
// its plans change.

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
