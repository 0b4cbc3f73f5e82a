// fetch() through the host: the page never opens a connection itself. The host checks the URL against its
// allow-list, adds its own Origin and the cookies of its jar, and hands back every response header
// (Set-Cookie included), which the web view's own fetch would hide.

import { grantOf } from "./grants";
import { invokeCommand } from "./invoke";

export interface DangerSettings {
  acceptInvalidCerts: boolean;
  acceptInvalidHostnames: boolean;
}

export interface HostFetchOptions extends RequestInit {
  /** 0 follows no redirect; N follows at most N (the host's default is 10). */
  maxRedirections?: number;
  /** Connection timeout in milliseconds; there is no overall timeout. */
  connectTimeout?: number;
  proxy?: unknown;
  /** Always refused by the host. */
  danger?: DangerSettings;
  /**
   * Called about ten times a second while the request body is being sent, with the bytes sent so far and
   * the body's size. Stays on the page; the host never sees it.
   */
  onProgress?: (sent: number, total: number) => void;
  /**
   * Called when the host could not get the request through, before the failure text is passed on: whether
   * a later try may succeed, and whether the whole body had gone out (so the server may have acted on it).
   */
  onFailure?: (outcome: SendOutcome) => void;
  /**
   * The request is handed to the host at once but sent only when this settles: a queue can get its next
   * upload ready while the one before is still on the wire. A rejection drops it unsent ("Request cancelled").
   */
  sendWhen?: Promise<void>;
}

export interface SendOutcome {
  transient: boolean;
  bodySent: boolean;
}

export interface BridgeResponse {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

const CANCELLED = "Request cancelled";
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);
const PROGRESS_INTERVAL_MS = 100;

function cancelledError(): Error {
  return new Error(CANCELLED);
}

/** Header pairs in lower case; a name given more than once becomes one pair with its values joined. */
function headerPairs(headers: Headers): [string, string][] {
  const joined = new Map<string, string>();
  headers.forEach((value, name) => {
    const key = name.toLowerCase();
    const text = String(value);
    const before = joined.get(key);
    joined.set(key, before === undefined ? text : `${before}, ${text}`);
  });
  return [...joined];
}

function ignoreFailure(promise: Promise<unknown>): void {
  promise.catch(() => {});
}

function asBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return Uint8Array.from(value as ArrayLike<number>);
}

/** Polls the host for the bytes of the request body sent so far, until stopped. */
function followProgress(rid: number, onProgress: (sent: number, total: number) => void): () => void {
  let asking = false;
  let stopped = false;
  const timer = setInterval(() => {
    if (asking) return;
    asking = true;
    invokeCommand<{ sent: number; total: number }>("plugin:http|fetch_progress", { rid })
      .then((p) => {
        if (!stopped) onProgress(p.sent, p.total);
      })
      .catch(() => {})
      .finally(() => {
        asking = false;
      });
  }, PROGRESS_INTERVAL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

function bodyStream(rid: number, signal: AbortSignal | null | undefined): ReadableStream<Uint8Array> {
  let finished = false;
  let onAbort: (() => void) | null = null;
  const finish = () => {
    finished = true;
    if (onAbort) signal?.removeEventListener("abort", onAbort);
  };
  const dropBody = () => ignoreFailure(invokeCommand("plugin:http|fetch_cancel_body", { rid }));

  return new ReadableStream<Uint8Array>(
    {
      start(controller) {
        if (!signal) return;
        onAbort = () => {
          if (finished) return;
          finish();
          controller.error(CANCELLED);
          dropBody();
        };
        if (signal.aborted) onAbort();
        else signal.addEventListener("abort", onAbort);
      },
      async pull(controller) {
        // Empty pieces carry nothing for the reader; keep asking until bytes or the end arrive.
        for (;;) {
          let chunk: Uint8Array;
          try {
            chunk = asBytes(await invokeCommand("plugin:http|fetch_read_body", { rid }));
          } catch (failure) {
            if (finished) return;
            finish();
            controller.error(failure);
            dropBody();
            return;
          }
          if (finished) return;
          if (chunk.length === 0 || chunk[chunk.length - 1] === 1) {
            finish();
            controller.close();
            return;
          }
          if (chunk.length > 1) {
            controller.enqueue(chunk.subarray(0, chunk.length - 1));
            return;
          }
        }
      },
      cancel() {
        if (finished) return;
        finish();
        dropBody();
      },
    },
    { highWaterMark: 0 },
  );
}

function buildResponse(answer: BridgeResponse, body: ReadableStream<Uint8Array> | null): Response {
  const headers = new Headers();
  for (const [name, value] of answer.headers) headers.append(name, value);

  // The Response constructor accepts 200..599 only; an informational final status still gets through.
  const constructible = answer.status >= 200 && answer.status <= 599;
  let response: Response;
  try {
    response = new Response(body, {
      status: constructible ? answer.status : 200,
      statusText: answer.statusText,
      headers,
    });
  } catch {
    // A reason phrase the constructor rejects must not lose the response.
    response = new Response(body, { status: constructible ? answer.status : 200, headers });
    Object.defineProperty(response, "statusText", { value: answer.statusText });
  }
  if (!constructible) {
    Object.defineProperty(response, "status", { value: answer.status });
    Object.defineProperty(response, "ok", { value: false });
  }
  // A response object's own header list hides Set-Cookie, and its url cannot be set: both are replaced by
  // what the host saw.
  Object.defineProperty(response, "headers", { value: headers });
  Object.defineProperty(response, "url", { value: answer.url });
  return response;
}

// FileReader takes a quicker path to a blob's bytes than Blob.arrayBuffer() in WebKitGTK.
function readBytes(blob: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

// Browsers escape only '"', CR and LF in part headers. Parsers that read the quoted name with escapes take a
// backslash as one and lose the part, and any other control byte makes them refuse the whole body; a Linux
// file name may hold either, so those are escaped the same way. Tab is allowed in a header.
const escapeFieldName = (text: string) =>
  text.replace(
    /["\\\x00-\x08\x0a-\x1f\x7f]/g,
    (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`,
  );

/** Where the host puts a granted file's bytes into a request body: after the body's first `at` bytes. */
export interface FileSplice {
  grant: string;
  at: number;
}

export interface EncodedForm {
  bytes: Uint8Array<ArrayBuffer>;
  contentType: string;
  /** Set when the form holds a granted file: its bytes are not in `bytes`; the host adds them from disk. */
  fileBody?: FileSplice;
  /** The size of the granted file, as it was when chosen. */
  splicedSize?: number;
}

/**
 * Encodes a form as multipart/form-data, as a browser does for a form submission. The first file that
 * carries a grant is left out of the bytes and marked for the host to send from disk in its place, so the
 * body the service receives is the same either way.
 */
export async function encodeMultipart(form: FormData): Promise<EncodedForm> {
  const boundary = "----TarnwickFormBoundary" + crypto.randomUUID().replace(/-/g, "");
  const encoder = new TextEncoder();
  const parts: Uint8Array[] = [];
  let length = 0;
  let fileBody: FileSplice | undefined;
  let splicedSize = 0;
  const add = (part: Uint8Array) => {
    parts.push(part);
    length += part.length;
  };
  for (const [name, value] of form.entries()) {
    const disposition = `--${boundary}\r\nContent-Disposition: form-data; name="${escapeFieldName(name)}"`;
    if (typeof value === "string") {
      const text = value.replace(/\r\n|\r|\n/g, "\r\n");
      add(encoder.encode(`${disposition}\r\n\r\n${text}\r\n`));
    } else {
      const type = value.type || "application/octet-stream";
      add(encoder.encode(`${disposition}; filename="${escapeFieldName(value.name)}"\r\nContent-Type: ${type}\r\n\r\n`));
      const grant = grantOf(value);
      if (grant !== undefined && fileBody === undefined) {
        fileBody = { grant, at: length };
        splicedSize = value.size;
      } else {
        add(await readBytes(value));
      }
      add(encoder.encode("\r\n"));
    }
  }
  add(encoder.encode(`--${boundary}--\r\n`));
  const bytes = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return {
    bytes,
    contentType: `multipart/form-data; boundary=${boundary}`,
    ...(fileBody ? { fileBody, splicedSize } : {}),
  };
}

/**
 * fetch() through the host. Options are those of fetch plus the host-only keys; a failure of the host
 * rejects with its text unchanged, an abort seen here with an Error "Request cancelled".
 */
export async function hostFetch(url: string | URL, options?: HostFetchOptions): Promise<Response> {
  const signal = options?.signal;
  if (signal?.aborted) throw cancelledError();

  // The host-only keys are taken apart from the rest; the caller's object is left as it was.
  const { maxRedirections, connectTimeout, proxy, danger, onProgress, onFailure, sendWhen, ...init } = options ?? {};

  // Kept apart from the request object: its header list would silently drop names such as Cookie and
  // Origin, and the host is the one that decides about those.
  const explicit = new Headers(init.headers ?? undefined);

  // WebKitGTK cannot read back a form whose entries hold files ("Unable to read form data blob"), so
  // forms are encoded here, the way the web view would have encoded them.
  let formType: string | null = null;
  let fileBody: FileSplice | undefined;
  let splicedSize = 0;
  let requestBody = init.body;
  if (requestBody instanceof FormData) {
    const encoded = await encodeMultipart(requestBody);
    requestBody = encoded.bytes;
    formType = encoded.contentType;
    fileBody = encoded.fileBody;
    splicedSize = encoded.splicedSize ?? 0;
  }
  const request = new Request(url, { ...init, body: requestBody });
  const bytes = new Uint8Array(await request.arrayBuffer());

  request.headers.forEach((value, name) => {
    if (!explicit.get(name)) explicit.set(name, value);
  });
  if (formType && !explicit.get("content-type")) explicit.set("content-type", formType);
  const headers = headerPairs(explicit);

  if (signal?.aborted) throw cancelledError();
  const rid = await invokeCommand<number>(
    "plugin:http|fetch",
    {
      clientConfig: {
        method: request.method,
        url: request.url,
        headers,
        data: null,
        maxRedirections,
        connectTimeout,
        proxy,
        danger,
        ...(fileBody ? { fileBody } : {}),
      },
    },
    bytes.length > 0 ? bytes : undefined,
  );

  const cancelSend = () => ignoreFailure(invokeCommand("plugin:http|fetch_cancel", { rid }));
  if (sendWhen) {
    try {
      await sendWhen;
    } catch {
      cancelSend();
      throw cancelledError();
    }
  }
  if (signal?.aborted) {
    cancelSend();
    throw cancelledError();
  }
  signal?.addEventListener("abort", cancelSend);

  const stopProgress = onProgress ? followProgress(rid, onProgress) : null;
  let answer: BridgeResponse;
  try {
    answer = await invokeCommand<BridgeResponse>("plugin:http|fetch_send", { rid });
  } catch (failure) {
    if (onFailure && !signal?.aborted) {
      const outcome = await invokeCommand<SendOutcome>("plugin:http|fetch_outcome", { rid }).catch(() => null);
      if (outcome) onFailure(outcome);
    }
    throw failure;
  } finally {
    stopProgress?.();
    signal?.removeEventListener("abort", cancelSend);
  }
  if (onProgress) {
    const total = bytes.length + splicedSize;
    onProgress(total, total);
  }

  let body: ReadableStream<Uint8Array> | null = null;
  if (NULL_BODY_STATUSES.has(answer.status)) {
    // Nothing will read it; let the host drop the (empty) body now rather than when the page goes away.
    ignoreFailure(invokeCommand("plugin:http|fetch_cancel_body", { rid: answer.rid }));
  } else {
    body = bodyStream(answer.rid, signal);
  }
  return buildResponse(answer, body);
}
