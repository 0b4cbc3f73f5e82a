import { hostFetch, prepareRequest } from "../host/fetch";
import type { UploadJob } from "../host/uploads";
import { authStore } from "../session/authStore";
import { apiHeaders, apiRequest, serviceOrigin } from "./request";
import type { FileRecord, Listing, Organization, Patient, SessionAnswer } from "./types";

export interface PatientListQuery {
  page?: number;
  limit?: number;
  search?: string;
}

export interface FileListQuery {
  page?: number;
  limit?: number;
  patientId?: string;
  type?: string;
}

/** The session behind the current token; the service answers null when there is none. */
export function getSession(): Promise<SessionAnswer | null> {
  return apiRequest<SessionAnswer | null>("/api/auth/get-session");
}

export function getFullOrganization(): Promise<Organization> {
  return apiRequest<Organization>("/api/auth/organization/get-full-organization");
}

export function listPatients(query: PatientListQuery = {}): Promise<Listing<Patient>> {
  return apiRequest<Listing<Patient>>(
    "/api/patients/list?" +
      queryString([
        ["page", query.page],
        ["limit", query.limit],
        ["search", query.search],
      ]),
  );
}

export function listFiles(query: FileListQuery = {}): Promise<Listing<FileRecord>> {
  return apiRequest<Listing<FileRecord>>(
    "/api/files?" +
      queryString([
        ["page", query.page],
        ["limit", query.limit],
        ["patientId", query.patientId],
        ["type", query.type],
      ]),
  );
}

/**
 * One file's upload for a patient, ready to hand to the host (host/uploads.ts): the multipart form with the
 * parts "file" and "patientId", posted to "/api/files/upload" with the session's token. `size` is the size
 * the file was chosen at; a file whose bytes are not that long fails with FILE_CHANGED and is not sent.
 */
export async function uploadJob(id: string, file: File, patientId: string, size: number): Promise<UploadJob> {
  const form = new FormData();
  // Appended as the File itself (no name given): a new name would make a copy without the file's grant.
  form.append("file", file);
  form.append("patientId", patientId);
  const options = { method: "POST", body: form };
  const url = `${serviceOrigin}/api/files/upload`;
  const prepared = await prepareRequest(url, { ...options, headers: apiHeaders(options) }, size);
  console.log(`[API] POST ${url}`);
  return { id, ...prepared };
}

/**
 * Downloads a file (its thumbnail when `small`) and answers a local URL for the bytes. The URL is never
 * revoked: previews keep showing it for the rest of the run. An error status is a failure, so a caller shows
 * its fallback instead of an error page dressed up as an image.
 */
export async function downloadFileObjectUrl(id: string, small = true): Promise<string> {
  const { token } = authStore.getState();
  const headers: Record<string, string> = token ? { Authorization: `Bearer ${token}` } : {};
  const url = `${serviceOrigin}/api/files/${pathSegment(id)}/download${small ? "?thumbnail=true" : ""}`;
  const response = await hostFetch(url, { headers });
  if (response.status < 200 || response.status > 299) {
    await response.body?.cancel().catch(() => {});
    throw new Error(`HTTP ${response.status}`);
  }
  return URL.createObjectURL(await response.blob());
}

// The id as exactly one path segment. "." and ".." would be read as steps through the path (escaping does not
// help: URL parsers take "%2e" for a dot too), and an empty id names the folder: none of them can name a file.
function pathSegment(id: string): string {
  if (id === "" || id === "." || id === "..") throw new Error(`The file id "${id}" cannot name a file in a URL`);
  return encodeURIComponent(id);
}

// Only given, non-empty, non-zero values, in the order listed; URLSearchParams writes blanks as "+".
function queryString(pairs: Array<[string, string | number | undefined | null]>): string {
  const params = new URLSearchParams();
  for (const [name, value] of pairs) {
    if (value !== undefined && value !== null && value !== "" && value !== 0) params.append(name, String(value));
  }
  return params.toString();
}
