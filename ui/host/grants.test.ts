import { fakeHost } from "../test/fakeHost";
import { dicomFacts as factsOf } from "../test/dicomFacts";
import { dicomFacts, grantedFile } from "./grants";

const host = fakeHost();

describe("dicomFacts", () => {
  it("asks the host for the facts of all granted files in one call, in order, and cannot read the others", async () => {
    const smith = factsOf("SMITH^ANNA", "TW-10148");
    host.commands["plugin:file_grants|dicom_facts"] = () => [
      smith,
      { kind: "not-dicom" },
      { kind: "unreadable", error: "File not found" },
    ];
    const files = [
      grantedFile("g1", "IM000001", 5_000_000),
      new File([Uint8Array.of(9, 8, 7, 6, 5)], "made-by-script.dcm"),
      grantedFile("g2", "notes.txt", 10),
      grantedFile("g3", "gone.dcm", 10),
    ];
    expect(await dicomFacts(files)).toEqual([
      smith,
      { kind: "unreadable", error: "File could not be read" },
      { kind: "not-dicom" },
      { kind: "unreadable", error: "File not found" },
    ]);
    expect(host.calls).toEqual([["plugin:file_grants|dicom_facts", { ids: ["g1", "g2", "g3"] }]]);
  });

  it("reads a thousand granted files at a time, and gives up when aborted", async () => {
    host.commands["plugin:file_grants|dicom_facts"] = (args) =>
      (args.ids as string[]).map(() => ({ kind: "not-dicom" }));
    const files = Array.from({ length: 2500 }, (_, i) => grantedFile(`g${i}`, `${i}.dcm`, 1));
    expect(await dicomFacts(files)).toHaveLength(2500);
    expect(host.calls.map(([, args]) => (args.ids as string[]).length)).toEqual([1000, 1000, 500]);

    const abort = new AbortController();
    host.commands["plugin:file_grants|dicom_facts"] = () => new Promise(() => {});
    const reading = dicomFacts(files.slice(0, 1), abort.signal);
    abort.abort();
    await expect(reading).rejects.toThrow("Request cancelled");
  });
});
