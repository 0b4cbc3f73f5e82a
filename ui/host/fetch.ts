// fetch() through the host: the page never opens a connection itself. The host checks the URL against its
// allow-list, adds its own Origin and the cookies of its jar, and hands back every response header
// (Set-Cookie included), which the web view's own fetch would hide.

import { FILE_CHANGED } from "./failureTexts";
import { grantOf } from "./grants";
import { invokeCommand } from "./invoke";
import type { BridgeResponse } from "./types";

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
}

export interface SendOutcome {
  transient: boolean;
  bodySent: boolean;
}

const CANCELLED = "Request cancelled";
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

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

/** The response body the host holds under `rid`, read piece by piece as the reader asks. */
export function bodyStream(rid: number, signal?: AbortSignal | null): ReadableStream<Uint8Array> {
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

/** A Response with what the host saw: status, headers (Set-Cookie included) and final URL. */
export function buildResponse(answer: Omit<BridgeResponse, "rid">, body: BodyInit | null): Response {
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
    reader.onerror = () => reject(reader.error!);
    reader.readAsArrayBuffer(blob);
  });
}

// Browsers escape only '"', CR and LF in part headers. Parsers that read the quoted name with escapes take a
// backslash as one and lose the part, and any other control byte makes them refuse the whole body; a Linux
// file name may hold either, so those are escaped the same way. Tab is allowed in a header.
const escapeFieldName = (text: string) =>
  text.replace(
    // eslint-disable-next-line no-control-regex -- the control bytes a part header cannot hold
    /["\\\x00-\x08\x0a-\x1f\x7f]/g,
    (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`,
  );

/** Where the host puts a granted file's bytes into a request body: after the body's first `at` bytes. */
export interface FileSplice {
  grant: string;
  at: number;
  /** The file's size as the page took it; the host sends nothing when the file on disk differs. */
  size: number;
}

export interface EncodedForm {
  bytes: Uint8Array<ArrayBuffer>;
  contentType: string;
  /** Set when the form holds a granted file: its bytes are not in `bytes`; the host adds them from disk. */
  fileBody?: FileSplice;
}

/**
 * Encodes a form as multipart/form-data, as a browser does for a form submission. The first file that
 * carries a grant is left out of the bytes and marked for the host to send from disk in its place, so the
 * body the service receives is the same either way. `fileSize` is the size the form's first file was
 * chosen at (its own size when not given): what is sent of it must be exactly that long, from disk or
 * from the page, or nothing is sent and the encoding fails with FILE_CHANGED.
 */
export async function encodeMultipart(form: FormData, fileSize?: number): Promise<EncodedForm> {
  const boundary = "----TarnwickFormBoundary" + crypto.randomUUID().replace(/-/g, "");
  const encoder = new TextEncoder();
  const parts: Uint8Array[] = [];
  let length = 0;
  let fileBody: FileSplice | undefined;
  let firstFile = true;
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
      const expected = firstFile && fileSize !== undefined ? fileSize : value.size;
      firstFile = false;
      const grant = grantOf(value);
      if (grant !== undefined && fileBody === undefined) {
        fileBody = { grant, at: length, size: expected };
      } else {
        const bytes = await readBytes(value);
        if (bytes.length !== expected) throw new Error(FILE_CHANGED);
        add(bytes);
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
  return { bytes, contentType: `multipart/form-data; boundary=${boundary}`, ...(fileBody ? { fileBody } : {}) };
}

// As a request object writes a method: the standard ones in capitals, any other as given.
const STANDARD_METHODS = new Set(["DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"]);
const normalizedMethod = (method: string) =>
  STANDARD_METHODS.has(method.toUpperCase()) ? method.toUpperCase() : method;

/** A request as the host's "plugin:http|fetch" takes it: its settings and the bytes of its body. */
export interface PreparedRequest {
  clientConfig: {
    method: string;
    url: string;
    headers: [string, string][];
    data: null;
    maxRedirections?: number;
    connectTimeout?: number;
    proxy?: unknown;
    danger?: DangerSettings;
    fileBody?: FileSplice;
  };
  body: Uint8Array<ArrayBuffer>;
}

/**
 * Turns fetch's arguments into the host's request. The caller's options are read, never changed. A form is
 * encoded here (see encodeMultipart; `fileSize` is passed on to it).
 */
export async function prepareRequest(
  url: string | URL,
  options: HostFetchOptions = {},
  fileSize?: number,
): Promise<PreparedRequest> {
  const { maxRedirections, connectTimeout, proxy, danger, ...init } = options;

  // Kept apart from the request object: its header list would silently drop names such as Cookie and
  // Origin, and the host is the one that decides about those.
  const explicit = new Headers(init.headers ?? undefined);

  // WebKitGTK cannot read back a form whose entries hold files ("Unable to read form data blob"), so
  // forms are encoded here, the way the web view would have encoded them.
  let method: string;
  let target: string;
  let body: Uint8Array<ArrayBuffer>;
  let fileBody: FileSplice | undefined;
  if (init.body instanceof FormData) {
    // The form's bytes are at hand: no request object is needed to read them (which costs more than the
    // encoding itself, for every file of a run).
    const encoded = await encodeMultipart(init.body, fileSize);
    body = encoded.bytes;
    fileBody = encoded.fileBody;
    if (!explicit.get("content-type")) explicit.set("content-type", encoded.contentType);
    method = normalizedMethod(init.method ?? "GET");
    if (method === "GET" || method === "HEAD") throw new TypeError("Request with GET/HEAD method cannot have body.");
    target = new URL(url).href;
  } else {
    const request = new Request(url, init);
    body = new Uint8Array(await request.arrayBuffer());
    request.headers.forEach((value, name) => {
      if (!explicit.get(name)) explicit.set(name, value);
    });
    method = request.method;
    target = request.url;
  }
  return {
    clientConfig: {
      method,
      url: target,
      headers: headerPairs(explicit),
      data: null,
      maxRedirections,
      connectTimeout,
      proxy,
      danger,
      ...(fileBody ? { fileBody } : {}),
    },
    body,
  };
}

/**
 * fetch() through the host. Options are those of fetch plus the host-only keys; a failure of the host
 * rejects with its text unchanged, an abort seen here with an Error "Request cancelled".
 */
export async function hostFetch(url: string | URL, options?: HostFetchOptions): Promise<Response> {
  const signal = options?.signal;
  if (signal?.aborted) throw cancelledError();
  const { clientConfig, body: bytes } = await prepareRequest(url, options);

  if (signal?.aborted) throw cancelledError();
  const rid = await invokeCommand<number>("plugin:http|fetch", { clientConfig }, bytes.length > 0 ? bytes : undefined);

  const cancelSend = () => ignoreFailure(invokeCommand("plugin:http|fetch_cancel", { rid }));
  if (signal?.aborted) {
    cancelSend();
    throw cancelledError();
  }
  signal?.addEventListener("abort", cancelSend);
  let answer: BridgeResponse;
  try {
    answer = await invokeCommand<BridgeResponse>("plugin:http|fetch_send", { rid });
  } finally {
    signal?.removeEventListener("abort", cancelSend);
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
