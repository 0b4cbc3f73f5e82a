import { fakeHost } from "../test/fakeHost";
import { grantedFile, readHeads } from "./grants";

const host = fakeHost();

// The host's answer to read_heads: a 4-byte length, the JSON index, then the heads one after another.
function headsAnswer(entries: Array<Uint8Array | string>): Uint8Array {
  const index = new TextEncoder().encode(
    JSON.stringify(entries.map((e) => (typeof e === "string" ? { error: e } : { length: e.length }))),
  );
  const bytes = entries.filter((e): e is Uint8Array => typeof e !== "string");
  const answer = new Uint8Array(4 + index.length + bytes.reduce((n, b) => n + b.length, 0));
  new DataView(answer.buffer).setUint32(0, index.length);
  answer.set(index, 4);
  let at = 4 + index.length;
  for (const b of bytes) {
    answer.set(b, at);
    at += b.length;
  }
  return answer;
}

describe("readHeads", () => {
  it("asks the host for the heads of all granted files in one call and slices the others where they are", async () => {
    host.commands["plugin:file_grants|read_heads"] = () => headsAnswer([Uint8Array.of(1, 2, 3), "File not found"]);
    const files = [
      grantedFile("g1", "a.dcm", 5_000_000, "application/dicom"),
      new File([Uint8Array.of(9, 8, 7, 6, 5)], "made-by-script.dcm"),
      grantedFile("g2", "gone.dcm", 10),
    ];
    expect(await readHeads(files, 3)).toEqual([Uint8Array.of(1, 2, 3), Uint8Array.of(9, 8, 7), "File not found"]);
    expect(host.calls).toEqual([["plugin:file_grants|read_heads", { ids: ["g1", "g2"], bytes: 3 }]]);
  });

  it("reads a thousand granted files at a time, and gives up when aborted", async () => {
    host.commands["plugin:file_grants|read_heads"] = (args) =>
      headsAnswer((args.ids as string[]).map(() => Uint8Array.of(0)));
    const files = Array.from({ length: 2500 }, (_, i) => grantedFile(`g${i}`, `${i}.dcm`, 1));
    expect(await readHeads(files, 64)).toHaveLength(2500);
    expect(host.calls.map(([, args]) => (args.ids as string[]).length)).toEqual([1000, 1000, 500]);

    const abort = new AbortController();
    host.commands["plugin:file_grants|read_heads"] = () => new Promise(() => {});
    const reading = readHeads(files.slice(0, 1), 64, abort.signal);
    abort.abort();
    await expect(reading).rejects.toThrow("Request cancelled");
  });
});
