import { hostFetch } from "../host/fetch";
import { authStore } from "../session/authStore";

export interface ApiRequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: BodyInit | null;
}

/** A failed call that the service answered: its text is the message; the status and Retry-After beside it. */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly retryAfter: string | null = null,
  ) {
    super(message);
  }
}

export const serviceOrigin: string = __SERVICE_ORIGIN__;

/**
 * Makes an authenticated JSON call to the service and answers the parsed body. An error status fails with
 * an Error carrying the service's own words; a bridge failure passes through as the bridge's plain text.
 */
export async function apiRequest<T = unknown>(path: string, options: ApiRequestOptions = {}): Promise<T> {
  const url = serviceOrigin + path;
  console.log(`[API] ${options.method ?? "GET"} ${url}`);
  return readApiAnswer<T>(await hostFetch(url, { ...options, headers: apiHeaders(options) }));
}

/** The headers of a call to the service: the caller's, the session's token, and the JSON type for non-forms. */
export function apiHeaders(options: ApiRequestOptions = {}): Record<string, string> {
  const { token } = authStore.getState();
  const headers: Record<string, string> = { ...options.headers };
  if (token) headers.Authorization = `Bearer ${token}`;
  // Form data keeps the multipart type (with its boundary) that the body itself produces.
  if (!(options.body instanceof FormData)) {
    for (const name of Object.keys(headers)) {
      if (name.toLowerCase() === "content-type") delete headers[name];
    }
    headers["Content-Type"] = "application/json";
  }
  return headers;
}

/** The parsed body of the service's answer; an error status fails with a ServiceError in the service's words. */
export async function readApiAnswer<T>(response: Response): Promise<T> {
  if (response.status < 200 || response.status > 299) {
    const retryAfter = response.headers.get("retry-after");
    throw new ServiceError(errorMessage(response.status, await response.text()), response.status, retryAfter);
  }
  return (await response.json()) as T;
}

/** The text of a failed call: the service's `error`, else its `message`, else the raw body, else the status. */
function errorMessage(status: number, text: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text === "" ? `HTTP ${status}` : text;
  }
  // A JSON null has no members to read; the service's literal text is the best there is.
  if (parsed === null) return text;
  if (typeof parsed === "object") {
    const answer = parsed as Record<string, unknown>;
    for (const member of [answer.error, answer.message]) {
      // eslint-disable-next-line @typescript-eslint/no-base-to-string -- a member that is not text is shown as String() gives it
      if (member !== undefined && member !== null && member !== "") return String(member);
    }
  }
  return `HTTP ${status}`;
}
