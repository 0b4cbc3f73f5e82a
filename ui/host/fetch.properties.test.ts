import busboy from "busboy";
import fc from "fast-check";
import { encodeMultipart } from "./fetch";
import { FILE_CHANGED } from "./failureTexts";

// Each property runs a hundred cases or more; a busy machine must not fail them on time alone.
vi.setConfig({ testTimeout: 60_000 });

// Forms of any shape, encoded by encodeMultipart and read back by a real multipart parser (busboy, as a
// server would): every entry must arrive in order, with its name, text, file name, type and bytes.

type Entry =
  | { kind: "text"; name: string; value: string }
  | { kind: "file"; name: string; fileName: string; type: string; bytes: Uint8Array; granted: boolean };

type Received =
  | { kind: "text"; name: string; value: string }
  | { kind: "file"; name: string; fileName: string; type: string; bytes: Uint8Array };

// Text the way FormData stores it: lone surrogates become U+FFFD.
const usv = (text: string) => new TextDecoder().decode(new TextEncoder().encode(text));
// Names in the part headers are percent-escaped where a header cannot hold them; a receiver sees that form.
const escaped = (text: string) =>
  usv(text).replace(
    // eslint-disable-next-line no-control-regex -- the control bytes a part header cannot hold
    /["\\\x00-\x08\x0a-\x1f\x7f]/g,
    (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`,
  );

const anyText = fc.oneof(fc.string({ unit: "binary", maxLength: 40 }), fc.stringMatching(/^[\r\n"a;=\\/ -]{0,12}$/));
const entry: fc.Arbitrary<Entry> = fc.oneof(
  fc.record({ kind: fc.constant("text" as const), name: anyText, value: anyText }),
  fc.record({
    kind: fc.constant("file" as const),
    name: anyText,
    // A file always has a name here: busboy reads a part with filename="" as a plain field.
    fileName: anyText.filter((name) => name !== ""),
    type: fc.constantFrom("", "application/pdf", "image/jpeg", "model/stl", "application/dicom", "text/plain"),
    bytes: fc.uint8Array({ maxLength: 300 }),
    granted: fc.boolean(),
  }),
);

function formOf(entries: Entry[]): FormData {
  const form = new FormData();
  for (const e of entries) {
    if (e.kind === "text") {
      form.append(e.name, e.value);
      continue;
    }
    // A granted file reaches the page without its bytes; the host adds them from disk.
    const file = new File(e.granted ? [] : [new Uint8Array(e.bytes)], e.fileName, { type: e.type });
    if (e.granted) {
      Object.defineProperty(file, "size", { value: e.bytes.length });
      Object.defineProperty(file, "tarnwickGrant", { value: `g-${e.fileName.length}` });
    }
    form.append(e.name, file);
  }
  return form;
}

function parse(body: Uint8Array, contentType: string): Promise<Received[]> {
  return new Promise((resolve, reject) => {
    const received: Promise<Received>[] = [];
    const parser = busboy({
      headers: { "content-type": contentType },
      defParamCharset: "utf8",
      preservePath: true,
      limits: { fieldNameSize: 1 << 20, fieldSize: 1 << 20 },
    });
    // busboy reports an empty quoted parameter (name="") as undefined.
    parser.on("field", (name, value) => received.push(Promise.resolve({ kind: "text", name: name ?? "", value })));
    parser.on("file", (name, stream, info) => {
      received.push(
        new Promise((done) => {
          const chunks: Buffer[] = [];
          stream.on("data", (chunk: Buffer) => chunks.push(chunk));
          stream.on("end", () =>
            done({
              kind: "file",
              name: name ?? "",
              fileName: info.filename ?? "",
              type: info.mimeType,
              bytes: new Uint8Array(Buffer.concat(chunks)),
            }),
          );
        }),
      );
    });
    parser.on("error", reject);
    parser.on("close", () => void Promise.all(received).then(resolve, reject));
    parser.end(Buffer.from(body));
  });
}

function expected(entries: Entry[]): Received[] {
  return entries.map((e) =>
    e.kind === "text"
      ? { kind: "text", name: escaped(e.name), value: usv(e.value).replace(/\r\n|\r|\n/g, "\r\n") }
      : {
          kind: "file",
          name: escaped(e.name),
          fileName: escaped(e.fileName),
          type: e.type || "application/octet-stream",
          bytes: e.bytes,
        },
  );
}

describe("encodeMultipart, read back by a multipart parser", () => {
  it("delivers every entry in order, the first granted file spliced in where the host is told", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(entry, { maxLength: 6 }), async (entries) => {
        const grantedCount = entries.filter((e) => e.kind === "file" && e.granted).length;
        const encoding = encodeMultipart(formOf(entries));
        // Only one file is spliced in by the host: a later granted file has no bytes on the page, and a form
        // that would send it empty is refused whole.
        const lostOne = entries.some(
          (e, i) =>
            e.kind === "file" &&
            e.granted &&
            e.bytes.length > 0 &&
            entries.findIndex((f) => f.kind === "file" && f.granted) !== i,
        );
        if (lostOne) {
          await expect(encoding).rejects.toThrow(FILE_CHANGED);
          return;
        }
        const encoded = await encoding;
        let body: Uint8Array = encoded.bytes;
        const firstGranted = entries.find((e) => e.kind === "file" && e.granted);
        if (firstGranted && firstGranted.kind === "file") {
          expect(encoded.fileBody).toBeDefined();
          expect(encoded.fileBody!.size).toBe(firstGranted.bytes.length);
          const at = encoded.fileBody!.at;
          body = new Uint8Array([...body.subarray(0, at), ...firstGranted.bytes, ...body.subarray(at)]);
        } else {
          expect(encoded.fileBody).toBeUndefined();
        }
        expect(grantedCount === 0 || encoded.fileBody !== undefined).toBe(true);
        expect(await parse(body, encoded.contentType)).toEqual(expected(entries));
      }),
      { numRuns: 300 },
    );
  });
});
