// A stand-in for the desktop host behind invokeCommand, for unit tests. The app's own host clients run
// unchanged against it: hostFetch's HTTP bridge commands ("plugin:http|fetch", "fetch_send",
// "fetch_read_body", ...) are answered by a fake service, the store commands by test/fakeStore.ts, and any
// other command (keychain, notifications, cookie jar) by the test's own answers.

import { afterEach, beforeEach } from "vitest";
import type { BridgeResponse } from "../host/fetch";
import { setTransport, type CommandArgs, type Transport } from "../host/invoke";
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
}

const decoder = new TextDecoder();
const END = Uint8Array.of(1);

const noRoute: Service = (request) => {
  throw `no route for ${request.method} ${request.url}`;
};

function serviceRequest(clientConfig: Record<string, unknown>, payload: Uint8Array | undefined): ServiceRequest {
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

  const transport: Transport = async (name, args, payload) => {
    const ownAnswer = host.commands[name];
    const isBridge = name.startsWith("plugin:http|fetch");
    const isStore = name.startsWith("plugin:store|");
    if (!isBridge && !isStore) host.calls.push([name, args]);
    if (ownAnswer) return ownAnswer(args);
    if (isBridge) return bridge(name, args, payload);
    if (isStore) return storeCommand(name, args);
    throw `unknown command ${name}`;
  };

  beforeEach(() => {
    host.service = noRoute;
    host.requests = [];
    host.commands = {};
    host.calls = [];
    host.progress = { sent: 0, total: 0 };
    pending = new Map();
    bodies = new Map();
    previous = setTransport(transport);
  });
  afterEach(() => {
    if (previous) setTransport(previous);
  });
  return host;
}
