// A stand-in for the desktop host behind invokeCommand, for unit tests. The app's own host clients run
// unchanged against it: hostFetch's HTTP bridge commands ("plugin:http|fetch", "fetch_send",
// "fetch_read_body", ...) and the uploads handed over in batches ("upload_send", with their "upload" events)
// are answered by a fake service, the kept upload queue ("plugin:upload_queue|...") lives in memory, the
// store commands are answered by test/fakeStore.ts, and any other command (keychain, notifications, cookie
// jar) by the test's own answers. What it answers for the kept queue, the stores and the check of grants is
// held to the real host by the cases of tests/contract/host_protocol.json, which test/hostProtocol.test.ts
// runs here and tests/contract in the host's suite.

import { afterEach, beforeEach } from "vitest";
import { emitHostEvent } from "../host/events";
import { FILE_CHANGED } from "../host/failureTexts";
import { setTransport, type CommandArgs, type Transport } from "../host/invoke";
import type { BridgeResponse, UploadEvent } from "../host/types";
import { storeCommand } from "./fakeStore";

/** A request as it reached the host through hostFetch. */
export interface ServiceRequest {
  method: string;
  url: string;
  /** The URL after its origin: path, query and fragment, as written. */
  path: string;
  /** The header pairs hostFetch handed over, names in lower case. */
  headers: Headers;
  /** The bytes hostFetch sent; a granted file's bytes, which the host adds from disk, are not among them. */
  body: Uint8Array<ArrayBuffer>;
  text(): string;
  /** A multipart body read back as the form it encodes. */
  form(): Promise<FormData>;
}

/** Answers a request; a thrown text is a request the host could not get through, failed with that text. */
export type Service = (request: ServiceRequest) => Response | Promise<Response>;

export interface FakeHost {
  /** The service behind the HTTP bridge; by default every request fails with "no route for ...". */
  service: Service;
  /** Every request that reached the service, in order. */
  requests: ServiceRequest[];
  /**
   * Answers by command name. An entry here takes precedence over the bridge and the store; a command that
   * none of them answers fails, as the host fails a command it does not know.
   */
  commands: Record<string, (args: CommandArgs) => unknown>;
  /** Every command other than the HTTP bridge's and the store's, in order, with its arguments. */
  calls: Array<[string, CommandArgs]>;
  /** What "plugin:http|fetch_progress" answers while a request body is being sent. */
  progress: { sent: number; total: number };
  /** Every command the page sent, bridge and store included, by name. */
  allCalls: string[];
  /** How an upload the service threw for went: whether a later try may work, whether its body went out. */
  uploadOutcome: { transient: boolean; bodySent: boolean };
  /** The bytes of granted files, by grant, for uploads that send them from "disk". */
  grantedBytes: Map<string, Uint8Array>;
  /** The kept upload queue, by row id, with the status the host marks. */
  kept: Map<string, Record<string, unknown>>;
}

const decoder = new TextDecoder();
const END = Uint8Array.of(1);

// The statuses the host keeps a row in, and its text for an argument it cannot use.
const KEPT_STATUSES: ReadonlySet<string> = new Set(["pending", "uploading", "interrupted", "error"]);
const missingKey = (key: string, command: string) =>
  `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
const texts = (list: unknown): string[] =>
  Array.isArray(list) ? list.filter((item): item is string => typeof item === "string") : [];

const noRoute: Service = (request) => {
  throw `no route for ${request.method} ${request.url}`;
};

export function serviceRequest(clientConfig: Record<string, unknown>, payload: Uint8Array | undefined): ServiceRequest {
  const url = clientConfig.url as string;
  const headers = new Headers(clientConfig.headers as [string, string][]);
  const body = new Uint8Array(payload ?? []);
  return {
    method: clientConfig.method as string,
    url,
    path: url.slice(new URL(url).origin.length),
    headers,
    body,
    text: () => decoder.decode(body),
    form: () => new Response(body, { headers: { "content-type": headers.get("content-type") ?? "" } }).formData(),
  };
}

/**
 * Puts a fresh fake host behind invokeCommand before each test of the calling file and the previous
 * transport back after it. Call it once, at the top of the file; the returned object is the host of the
 * test that is running.
 */
export function fakeHost(): FakeHost {
  const host: FakeHost = {
    service: noRoute,
    requests: [],
    commands: {},
    calls: [],
    progress: { sent: 0, total: 0 },
    allCalls: [],
    uploadOutcome: { transient: false, bodySent: false },
    grantedBytes: new Map(),
    kept: new Map(),
  };
  let pending = new Map<number, ServiceRequest>();
  let bodies = new Map<number, Uint8Array[]>();
  let nextRid = 1;
  let previous: Transport | undefined;

  const bridge = async (name: string, args: CommandArgs, payload?: Uint8Array): Promise<unknown> => {
    const rid = args.rid as number;
    switch (name) {
      case "plugin:http|fetch": {
        const request = serviceRequest(args.clientConfig as Record<string, unknown>, payload);
        pending.set(nextRid, request);
        return nextRid++;
      }
      case "plugin:http|fetch_send": {
        const request = pending.get(rid);
        if (!request) throw `no request with handle ${rid}`;
        pending.delete(rid);
        host.requests.push(request);
        const response = await host.service(request);
        const body = new Uint8Array(await response.arrayBuffer());
        // A piece of the body carries a last byte of 0; the body's end is a piece holding only a 1.
        bodies.set(nextRid, body.length > 0 ? [Uint8Array.from([...body, 0]), END] : [END]);
        const answer: BridgeResponse = {
          status: response.status,
          statusText: response.statusText,
          headers: [...response.headers],
          url: request.url,
          rid: nextRid++,
        };
        return answer;
      }
      case "plugin:http|fetch_read_body":
        return bodies.get(rid)?.shift() ?? END;
      case "plugin:http|fetch_progress":
        return host.progress;
      case "plugin:http|fetch_cancel":
      case "plugin:http|fetch_cancel_body":
        bodies.delete(rid);
        return null;
      case "plugin:http|fetch_outcome":
        // No outcome: the failure is taken as the host's text alone.
        return null;
      default:
        throw `unknown command ${name}`;
    }
  };

  // Uploads handed over and not started, sent one after another by `sendUploads`; none starts while paused.
  let waitingUploads: Array<{ id: string; clientConfig: Record<string, unknown>; body: Uint8Array }> = [];
  let sendingUploads = false;
  let uploadsPaused = false;
  // The host tells the start of the next upload in the same batch as the end of the one before it.
  const tell = (event: UploadEvent) => {
    const next = event.kind !== "start" && event.kind !== "progress" && !uploadsPaused ? waitingUploads[0] : undefined;
    const events: UploadEvent[] = next ? [event, { id: next.id, kind: "start" }] : [event];
    emitHostEvent("upload", { events });
    return next !== undefined;
  };
  const mark = (id: string, status: string | null) => {
    const row = host.kept.get(id);
    if (row && status === null) host.kept.delete(id);
    else if (row) host.kept.set(id, { ...row, status });
  };
  const sendUploads = async () => {
    if (sendingUploads) return;
    sendingUploads = true;
    try {
      let told = false;
      while (waitingUploads.length > 0 && !uploadsPaused) {
        const job = waitingUploads.shift()!;
        if (!told) tell({ id: job.id, kind: "start" });
        mark(job.id, "uploading");
        await new Promise((resolve) => setTimeout(resolve, 0));
        let body = job.body;
        const splice = job.clientConfig.fileBody as { grant: string; at: number; size: number } | undefined;
        if (splice) {
          const bytes = host.grantedBytes.get(splice.grant);
          if (!bytes || bytes.length !== splice.size) {
            mark(job.id, "pending");
            told = tell({
              id: job.id,
              kind: "failed",
              text: bytes ? FILE_CHANGED : "Unknown file grant",
              transient: false,
              bodySent: false,
            });
            continue;
          }
          body = new Uint8Array([...body.subarray(0, splice.at), ...bytes, ...body.subarray(splice.at)]);
        }
        const request = serviceRequest(job.clientConfig, body);
        host.requests.push(request);
        try {
          const response = await host.service(request);
          const text = decoder.decode(await response.arrayBuffer());
          mark(job.id, response.ok ? null : "pending");
          told = tell({
            id: job.id,
            kind: "done",
            response: {
              status: response.status,
              statusText: response.statusText,
              headers: [...response.headers],
              url: request.url,
              body: text,
            },
          });
        } catch (failure) {
          mark(job.id, "pending");
          told = tell({ id: job.id, kind: "failed", text: String(failure), ...host.uploadOutcome });
        }
      }
    } finally {
      sendingUploads = false;
    }
  };

  // The host's grants: the files a test granted, and those of the kept rows (the host restores their grants
  // when it starts).
  const isGranted = (grant: string) =>
    host.grantedBytes.has(grant) || [...host.kept.values()].some((row) => row.grant === grant);
  // A row as the host keeps it: only a row of someone's, with a grant of the host's and a status it keeps;
  // its size is its file's, whatever the page said.
  const keptRow = (given: unknown): Record<string, unknown> | null => {
    if (typeof given !== "object" || given === null) return null;
    const row = given as Record<string, unknown>;
    const text = (key: string) => {
      const value = row[key];
      return typeof value === "string" ? value : "";
    };
    const [id, owner, grant, status, source] = ["id", "owner", "grant", "status", "source"].map(text);
    if (!id || !owner || !isGranted(grant) || !KEPT_STATUSES.has(status)) return null;
    const bytes = host.grantedBytes.get(grant);
    const kept = host.kept.get(id) ?? [...host.kept.values()].find((other) => other.grant === grant);
    return {
      id,
      owner,
      patientId: text("patientId"),
      patientName: text("patientName"),
      grant,
      name: text("name"),
      size: bytes ? bytes.length : (kept?.size ?? 0),
      type: text("type"),
      status,
      addedAt: Number.isInteger(row.addedAt) ? row.addedAt : 0,
      wasInFlight: false,
      ...(source ? { source } : {}),
    };
  };

  const uploads = (name: string, args: CommandArgs, payload?: Uint8Array): unknown => {
    switch (name) {
      case "plugin:http|upload_send": {
        let at = 0;
        for (const job of args.jobs as Array<{ id: string; clientConfig: Record<string, unknown>; length: number }>) {
          waitingUploads.push({
            id: job.id,
            clientConfig: job.clientConfig,
            body: (payload ?? new Uint8Array()).slice(at, at + job.length),
          });
          at += job.length;
        }
        void sendUploads();
        return { queued: (args.jobs as unknown[]).length };
      }
      case "plugin:http|upload_pause":
        // This fake carries the upload on its wire to its end: only what has not started waits.
        uploadsPaused = args.paused === true;
        if (!uploadsPaused) void sendUploads();
        return { cut: [] };
      case "plugin:http|upload_cancel": {
        const ids = args.ids as string[] | undefined;
        const cancelled = waitingUploads.filter((job) => !ids || ids.includes(job.id)).map((job) => job.id);
        waitingUploads = waitingUploads.filter((job) => !cancelled.includes(job.id));
        return { cancelled };
      }
      case "plugin:upload_queue|load": {
        const owner = args.owner;
        if (typeof owner !== "string" || owner === "") throw missingKey("owner", "load");
        // A fresh database holds no mark of a clean exit: the host says so, as after a crash.
        return {
          rows: [...host.kept.values()].filter((row) => row.owner === owner),
          saving: { saved: true, filesAtRisk: 0 },
          uncleanEnd: true,
        };
      }
      case "plugin:upload_queue|add": {
        if (!Array.isArray(args.rows)) throw missingKey("rows", "add");
        for (const given of args.rows as unknown[]) {
          const row = keptRow(given);
          if (row) host.kept.set(row.id as string, row);
        }
        return null;
      }
      case "plugin:upload_queue|set": {
        const status = args.status;
        if (typeof status !== "string" || !KEPT_STATUSES.has(status)) throw missingKey("status", "set");
        for (const id of texts(args.ids)) {
          const row = host.kept.get(id);
          if (!row) continue;
          // Only an error keeps a text.
          const rest = { ...row };
          delete rest.error;
          const error = status === "error" && typeof args.error === "string" ? args.error : "";
          host.kept.set(id, {
            ...rest,
            status,
            ...(error ? { error } : {}),
            ...(typeof args.wasInFlight === "boolean" ? { wasInFlight: args.wasInFlight } : {}),
          });
        }
        return null;
      }
      case "plugin:upload_queue|settled":
        return null;
      case "plugin:upload_queue|saving":
        return { saved: true, filesAtRisk: 0 };
      case "plugin:upload_queue|remove":
        for (const id of texts(args.ids)) host.kept.delete(id);
        return null;
      case "plugin:file_grants|check": {
        if (!Array.isArray(args.ids)) throw missingKey("ids", "check");
        return Object.fromEntries(texts(args.ids).map((id) => [id, isGranted(id) ? null : "Unknown file grant"]));
      }
      default:
        throw `unknown command ${name}`;
    }
  };
  const UPLOAD_COMMANDS = /^plugin:(http\|upload_|upload_queue\||file_grants\|check$)/;

  const transport: Transport = async (name, args, payload) => {
    host.allCalls.push(name);
    const ownAnswer = host.commands[name];
    const isBridge = name.startsWith("plugin:http|fetch");
    const isStore = name.startsWith("plugin:store|");
    const isUpload = UPLOAD_COMMANDS.test(name);
    if (!isBridge && !isStore && !isUpload) host.calls.push([name, args]);
    if (ownAnswer) {
      if (isUpload) host.calls.push([name, args]);
      return ownAnswer(args);
    }
    if (isBridge) return bridge(name, args, payload);
    if (isStore) return storeCommand(name, args);
    if (isUpload) return uploads(name, args, payload);
    throw `unknown command ${name}`;
  };

  beforeEach(() => {
    host.service = noRoute;
    host.requests = [];
    host.commands = {};
    host.calls = [];
    host.progress = { sent: 0, total: 0 };
    host.allCalls = [];
    host.uploadOutcome = { transient: false, bodySent: false };
    host.grantedBytes = new Map();
    host.kept = new Map();
    waitingUploads = [];
    uploadsPaused = false;
    pending = new Map();
    bodies = new Map();
    previous = setTransport(transport);
  });
  afterEach(() => {
    if (previous) setTransport(previous);
  });
  return host;
}
