// Calls a host command through the bridge. The host answers POST requests on its custom scheme; JSON
// arguments travel as JSON and a binary payload (a request body) travels beside them as raw bytes.
//
// Request body: 4-byte big-endian length of the JSON text, the JSON text, then the payload bytes.
// Answer: status 200 with a JSON value ("application/json") or raw bytes ("application/octet-stream");
// status 400 with the failure value as JSON.

export type CommandArgs = Record<string, unknown>;

export type Transport = (name: string, args: CommandArgs, payload?: Uint8Array) => Promise<unknown>;

const encoder = new TextEncoder();

function frame(args: CommandArgs, payload?: Uint8Array): Uint8Array<ArrayBuffer> {
  const json = encoder.encode(JSON.stringify(args));
  const body = new Uint8Array(4 + json.length + (payload?.length ?? 0));
  new DataView(body.buffer).setUint32(0, json.length);
  body.set(json, 4);
  if (payload) body.set(payload, 4 + json.length);
  return body;
}

const hostTransport: Transport = async (name, args, payload) => {
  const bridge = window.__TARNWICK__;
  // eslint-disable-next-line @typescript-eslint/only-throw-error -- the host's failures are texts; so is this one
  if (!bridge) throw "The host bridge is not available";
  const headers: Record<string, string> = {
    "Content-Type": "application/octet-stream",
    "X-Tarnwick-Key": bridge.key,
  };
  if (payload) headers["X-Tarnwick-Payload"] = "1";
  const response = await fetch(bridge.commandBase + encodeURIComponent(name), {
    method: "POST",
    headers,
    body: frame(args, payload),
  });
  const type = response.headers.get("Content-Type") ?? "";
  const value: unknown = type.startsWith("application/octet-stream")
    ? new Uint8Array(await response.arrayBuffer())
    : await response.json();
  if (!response.ok) throw value;
  return value;
};

let transport: Transport = hostTransport;

/** Replaces the way calls reach the host (tests put a fake host here); returns the previous one. */
export function setTransport(next: Transport): Transport {
  const previous = transport;
  transport = next;
  return previous;
}

/**
 * Sends a command and waits for its answer. Resolves with the success value; rejects with the failure
 * value exactly as the host produced it (a text, not an Error).
 */
export function invokeCommand<T = unknown>(name: string, args: CommandArgs = {}, payload?: Uint8Array): Promise<T> {
  return transport(name, args, payload) as Promise<T>;
}
