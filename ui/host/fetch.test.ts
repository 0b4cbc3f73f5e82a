import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { encodeMultipart, hostFetch } from "./fetch";
import { FILE_CHANGED } from "./failureTexts";
import { grantedFile } from "./grants";
import { setTransport, type CommandArgs, type Transport } from "./invoke";
import type { BridgeResponse } from "./types";

interface Call {
  name: string;
  args: CommandArgs;
  payload?: Uint8Array;
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const encoder = new TextEncoder();
const chunk = (text: string) => Uint8Array.from([...encoder.encode(text), 0]);
const END = Uint8Array.of(1);

/** A host that answers the five fetch commands from a script and records every call. */
class FakeHost {
  calls: Call[] = [];
  response: BridgeResponse = { status: 200, statusText: "OK", headers: [], url: "http://localhost/x", rid: 2 };
  send: Promise<BridgeResponse> | null = null;
  chunks: (Uint8Array | { fail: string } | Promise<Uint8Array>)[] = [END];
  progress = { sent: 0, total: 0 };

  transport: Transport = async (name, args, payload) => {
    this.calls.push({ name, args, payload });
    switch (name) {
      case "plugin:http|fetch":
        return 1;
      case "plugin:http|fetch_send":
        return this.send ?? this.response;
      case "plugin:http|fetch_read_body": {
        const next = this.chunks.shift() ?? END;
        if ("fail" in next) throw next.fail;
        return next;
      }
      case "plugin:http|fetch_progress":
        return this.progress;
      default:
        return null;
    }
  };

  named(name: string): Call[] {
    return this.calls.filter((c) => c.name === `plugin:http|${name}`);
  }
  clientConfig(): Record<string, unknown> {
    return this.named("fetch")[0].args.clientConfig as Record<string, unknown>;
  }
}

let host: FakeHost;
let previous: Transport;

beforeEach(() => {
  host = new FakeHost();
  previous = setTransport(host.transport);
});
afterEach(() => {
  setTransport(previous);
  vi.useRealTimers();
});

describe("given a request", () => {
  it("sends method, url, lower-case pairs and the body as raw bytes beside data: null", async () => {
    const headers = new Headers();
    headers.append("X-Multi", "a");
    headers.append("x-multi", "b");
    headers.set("Authorization", "Bearer t");
    await hostFetch("http://localhost:8787/api/x?q=a b", { method: "post", headers, body: "hello" });

    const config = host.clientConfig();
    expect(config.method).toBe("POST");
    expect(config.url).toBe("http://localhost:8787/api/x?q=a%20b");
    expect(config.data).toBeNull();
    expect(config.headers).toEqual(
      expect.arrayContaining([
        ["x-multi", "a, b"],
        ["authorization", "Bearer t"],
        ["content-type", "text/plain;charset=UTF-8"],
      ]),
    );
    expect(new TextDecoder().decode(host.named("fetch")[0].payload)).toBe("hello");
  });

  it("lets explicit headers win over the ones the request derives from its body", async () => {
    await hostFetch("http://localhost/", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ a: 1 }),
    });
    expect(host.clientConfig().headers).toEqual([["content-type", "application/json"]]);
  });

  it("sends form data with the multipart type and its boundary", async () => {
    const form = new FormData();
    form.append("patientId", "p1");
    await hostFetch("http://localhost/upload", { method: "POST", body: form });
    const [[name, type]] = host.clientConfig().headers as [string, string][];
    expect(name).toBe("content-type");
    expect(type).toMatch(/^multipart\/form-data; boundary=(.+)$/);
    const boundary = type.split("boundary=")[1];
    const body = new TextDecoder().decode(host.named("fetch")[0].payload);
    expect(body).toContain(boundary);
    expect(body).toContain('name="patientId"');
  });

  it("hands headers the page may not set to the host, which decides about them", async () => {
    await hostFetch("http://localhost/", { headers: { Cookie: "a=1", Origin: "https://x" } });
    expect(host.clientConfig().headers).toEqual(
      expect.arrayContaining([
        ["cookie", "a=1"],
        ["origin", "https://x"],
      ]),
    );
  });

  it("sends no payload for a request without a body", async () => {
    await hostFetch("http://localhost/");
    expect(host.named("fetch")[0].payload).toBeUndefined();
    expect(host.clientConfig().data).toBeNull();
  });

  it("passes the host-only keys on and leaves the caller's options as they were", async () => {
    const options = {
      method: "POST",
      body: "x",
      maxRedirections: 0,
      connectTimeout: 500,
      danger: { acceptInvalidCerts: false, acceptInvalidHostnames: false },
    };
    const before = structuredClone(options);
    await hostFetch("http://localhost/", options);
    expect(options).toEqual(before);
    const config = host.clientConfig();
    expect(config.method).toBe("POST");
    expect(new TextDecoder().decode(host.named("fetch")[0].payload)).toBe("x");
    expect(config.maxRedirections).toBe(0);
    expect(config.connectTimeout).toBe(500);
    expect(config.danger).toEqual({ acceptInvalidCerts: false, acceptInvalidHostnames: false });
  });

  it("passes a host failure on unchanged", async () => {
    host.transport = async () => {
      throw "url not allowed on the configured scope: https://example.com/";
    };
    setTransport(host.transport);
    await expect(hostFetch("https://example.com/")).rejects.toBe(
      "url not allowed on the configured scope: https://example.com/",
    );
  });
});

describe("given a response", () => {
  it("rebuilds it with the host's url, status text and header pairs", async () => {
    host.response = {
      status: 404,
      statusText: "Not Found",
      headers: [
        ["content-type", "application/json"],
        ["set-cookie", "a=1; Path=/"],
        ["set-cookie", "b=2; Path=/"],
      ],
      url: "http://localhost:8787/final",
      rid: 2,
    };
    host.chunks = [chunk('{"err'), chunk('or":"x"}'), END];
    const res = await hostFetch("http://localhost:8787/start");
    expect(res.status).toBe(404);
    expect(res.ok).toBe(false);
    expect(res.statusText).toBe("Not Found");
    expect(res.url).toBe("http://localhost:8787/final");
    expect(res.headers.get("set-cookie")).toBe("a=1; Path=/, b=2; Path=/");
    expect(await res.json()).toEqual({ error: "x" });
    expect(host.named("fetch_read_body").map((c) => c.args)).toEqual([{ rid: 2 }, { rid: 2 }, { rid: 2 }]);
  });

  it.each([101, 103, 204, 205, 304])("has no body for status %i and reads none", async (status) => {
    host.response = { ...host.response, status, statusText: "" };
    const res = await hostFetch("http://localhost/");
    expect(res.status).toBe(status);
    expect(res.body).toBeNull();
    expect(await res.text()).toBe("");
    expect(host.named("fetch_read_body")).toHaveLength(0);
  });

  it("streams the body chunk by chunk, on demand", async () => {
    host.chunks = [chunk("ab"), chunk(""), chunk("cd"), END];
    const res = await hostFetch("http://localhost/");
    const reader = res.body!.getReader();
    expect(host.named("fetch_read_body")).toHaveLength(0);
    expect(new TextDecoder().decode((await reader.read()).value)).toBe("ab");
    expect(new TextDecoder().decode((await reader.read()).value)).toBe("cd");
    expect((await reader.read()).done).toBe(true);
  });

  it("cancels the host's body when the reader cancels", async () => {
    host.chunks = [chunk("ab"), chunk("cd")];
    const res = await hostFetch("http://localhost/");
    const reader = res.body!.getReader();
    await reader.read();
    await reader.cancel();
    expect(host.named("fetch_cancel_body").map((c) => c.args)).toEqual([{ rid: 2 }]);
  });

  it("errors the stream with the host's text when a read fails, and drops the body", async () => {
    host.chunks = [chunk("ab"), { fail: "Transferred a partial file for url (http://localhost/)" }];
    const res = await hostFetch("http://localhost/");
    await expect(res.text()).rejects.toBe("Transferred a partial file for url (http://localhost/)");
    expect(host.named("fetch_cancel_body")).toHaveLength(1);
  });
});

describe("given an abort signal", () => {
  it("fails before calling the host when already aborted", async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(hostFetch("http://localhost/", { signal: controller.signal })).rejects.toThrow("Request cancelled");
    expect(host.calls).toHaveLength(0);
  });

  it("cancels the pending request when aborted while waiting for the response", async () => {
    const send = deferred<BridgeResponse>();
    host.send = send.promise;
    const controller = new AbortController();
    const pending = hostFetch("http://localhost/", { signal: controller.signal });
    await vi.waitFor(() => expect(host.named("fetch_send")).toHaveLength(1));
    controller.abort();
    expect(host.named("fetch_cancel").map((c) => c.args)).toEqual([{ rid: 1 }]);
    send.reject("Request canceled");
    await expect(pending).rejects.toBe("Request canceled");
  });

  it("errors a streaming body with the plain text and drops it on the host", async () => {
    const never = deferred<Uint8Array>();
    host.chunks = [chunk("ab"), never.promise];
    const controller = new AbortController();
    const res = await hostFetch("http://localhost/", { signal: controller.signal });
    const reader = res.body!.getReader();
    await reader.read();
    const next = reader.read();
    controller.abort();
    await expect(next).rejects.toBe("Request cancelled");
    expect(host.named("fetch_cancel_body").map((c) => c.args)).toEqual([{ rid: 2 }]);
  });
});

describe("encodeMultipart", () => {
  it("writes text and file entries with escaped names and a closing boundary", async () => {
    const form = new FormData();
    form.append("patientId", "p-1");
    form.append("file", new File([new Uint8Array([0, 255, 10])], 'scan "1".pdf', { type: "application/pdf" }));
    form.append("blob", new File(["x"], "a\nb"));
    const { bytes, contentType } = await encodeMultipart(form);
    const boundary = contentType.replace("multipart/form-data; boundary=", "");
    expect(boundary).toMatch(/^----TarnwickFormBoundary[0-9a-f]{32}$/);
    const text = new TextDecoder("latin1").decode(bytes);
    expect(text).toBe(
      `--${boundary}\r\nContent-Disposition: form-data; name="patientId"\r\n\r\np-1\r\n` +
        `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="scan %221%22.pdf"\r\n` +
        `Content-Type: application/pdf\r\n\r\n\u0000\u00ff\n\r\n` +
        `--${boundary}\r\nContent-Disposition: form-data; name="blob"; filename="a%0Ab"\r\n` +
        `Content-Type: application/octet-stream\r\n\r\nx\r\n` +
        `--${boundary}--\r\n`,
    );
  });

  it.each([
    ["a backslash, which parsers read as an escape", "scan\\1.pdf", "scan%5C1.pdf"],
    ["control bytes, which parsers refuse in a header", "a\u0000b\u001bc\u007f", "a%00b%1Bc%7F"],
    ["a tab, which a header may hold", "a\tb", "a\tb"],
  ])("escapes in part headers %s", async (_case, name, written) => {
    const form = new FormData();
    form.append(name, new File(["x"], name));
    const text = new TextDecoder("latin1").decode((await encodeMultipart(form)).bytes);
    expect(text).toContain(`Content-Disposition: form-data; name="${written}"; filename="${written}"\r\n`);
  });

  it("leaves a granted file's bytes to the host, marking where they go, so the spliced body is the same", async () => {
    const content = new Uint8Array([37, 80, 68, 70, 0, 255]);
    const plain = new File([content], "scan.pdf", { type: "application/pdf" });
    const granted = new File([], "scan.pdf", { type: "application/pdf" });
    Object.defineProperty(granted, "size", { value: content.length });
    Object.defineProperty(granted, "tarnwickGrant", { value: "g-1" });
    const encode = async (file: File) => {
      const form = new FormData();
      form.append("file", file);
      form.append("patientId", "p-1");
      return encodeMultipart(form);
    };
    const whole = await encode(plain);
    const spliced = await encode(granted);
    expect(whole.fileBody).toBeUndefined();
    expect(spliced.fileBody?.grant).toBe("g-1");
    expect(spliced.fileBody?.size).toBe(content.length);
    const at = spliced.fileBody!.at;
    const rebuilt = new Uint8Array([...spliced.bytes.subarray(0, at), ...content, ...spliced.bytes.subarray(at)]);
    const boundaryOf = (type: string) => type.split("boundary=")[1];
    const text = (bytes: Uint8Array, type: string) =>
      new TextDecoder("latin1").decode(bytes).replaceAll(boundaryOf(type), "B");
    expect(text(rebuilt, spliced.contentType)).toBe(text(whole.bytes, whole.contentType));
  });

  // A handle that lost its bytes (a copy of a stand-in) or bytes that changed since the file was chosen
  // must not go up short: nothing is encoded, on either road.
  it.each([
    ["bytes held in the page, shorter than chosen", () => new File(["abc"], "a.ply"), 300, "fail"],
    ["bytes held in the page, as chosen", () => new File(["abc"], "a.ply"), 3, "bytes"],
    ["a granted file, told to the host with its chosen size", () => grantedFile("g-3", "a.ply", 300), 300, "splice"],
  ] as const)("holds every file to the size it was chosen at: %s", async (_, make, chosen, outcome) => {
    const form = new FormData();
    form.append("file", make());
    const encoding = encodeMultipart(form, chosen);
    if (outcome === "fail") {
      await expect(encoding).rejects.toThrow(FILE_CHANGED);
    } else {
      const encoded = await encoding;
      expect(encoded.fileBody?.size).toBe(outcome === "splice" ? 300 : undefined);
    }
  });
});

describe("given a form with a granted file", () => {
  let host: FakeHost;
  let previous: Transport;
  beforeEach(() => {
    host = new FakeHost();
    previous = setTransport(host.transport);
  });
  afterEach(() => setTransport(previous));

  it("asks the host to splice the file into the body, at the size it was chosen at", async () => {
    const granted = new File([], "big.stl");
    Object.defineProperty(granted, "size", { value: 1000 });
    Object.defineProperty(granted, "tarnwickGrant", { value: "g-2" });
    const form = new FormData();
    form.append("file", granted);
    await hostFetch("http://localhost/upload", { method: "POST", body: form });
    const call = host.named("fetch")[0];
    const config = call.args.clientConfig as { fileBody: { grant: string; at: number; size: number } };
    expect(config.fileBody).toMatchObject({ grant: "g-2", size: 1000 });
    expect(new TextDecoder().decode(call.payload!.subarray(0, config.fileBody.at))).toMatch(
      /filename="big.stl"\r\nContent-Type: application\/octet-stream\r\n\r\n$/,
    );
  });
});
