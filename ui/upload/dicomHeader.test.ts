import { readHeads } from "../host/grants";
import { dicomFile, type DicomFileOptions } from "../test/dicomFile";
import { readDicomPatient, readDicomPatients, readPatientFromHead } from "./dicomHeader";

vi.mock("../host/grants", async (importOriginal) => {
  const original = await importOriginal<typeof import("../host/grants")>();
  return { ...original, readHeads: vi.fn(original.readHeads) };
});

const latin1 = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const dcm = (options: DicomFileOptions, name = "scan.dcm") =>
  new File([dicomFile(options) as Uint8Array<ArrayBuffer>], name, { type: "application/dicom" });

describe("readPatientFromHead", () => {
  describe("given a whole DICOM file", () => {
    it.each<[string, DicomFileOptions, { name: string; id: string }]>([
      ["plain ASCII", { patientName: "SMITH^ANNA", patientId: "TW-10148" }, { name: "SMITH^ANNA", id: "TW-10148" }],
      [
        "ISO_IR 100 (Latin-1)",
        { charset: "ISO_IR 100", patientName: "GARCÍA LÓPEZ^LUCÍA", patientId: "TW-10703" },
        { name: "GARCÍA LÓPEZ^LUCÍA", id: "TW-10703" },
      ],
      [
        "ISO_IR 192 (UTF-8)",
        { charset: "ISO_IR 192", patientName: "O'Neill^Zoë", patientId: "" },
        { name: "O'Neill^Zoë", id: "" },
      ],
      [
        "ISO_IR 192 with ideographic and phonetic groups",
        { charset: "ISO_IR 192", patientName: "Yamada^Tarou=山田^太郎=やまだ^たろう" },
        { name: "Yamada^Tarou=山田^太郎=やまだ^たろう", id: "" },
      ],
      [
        "a second charset term after an empty default",
        { charset: "\\ISO 2022 IR 100", patientName: latin1("MÜLLER^JÜRGEN") },
        { name: "MÜLLER^JÜRGEN", id: "" },
      ],
      ["no charset, UTF-8 bytes", { patientName: "García López^Lucía" }, { name: "García López^Lucía", id: "" }],
      ["no charset, Latin-1 bytes", { patientName: latin1("García^Lucía") }, { name: "García^Lucía", id: "" }],
      [
        "implicit VR little endian",
        { transferSyntax: "implicit-little", patientName: "VAN DER BERG^PIETER", patientId: "7" },
        { name: "VAN DER BERG^PIETER", id: "7" },
      ],
      [
        "explicit VR big endian",
        { transferSyntax: "explicit-big", patientName: "SMITH^ANNA", patientId: "42" },
        { name: "SMITH^ANNA", id: "42" },
      ],
      ["no Patient's Name or ID", {}, { name: "", id: "" }],
      ["pixel data after the patient", { patientName: "SMITH^ANNA", pixels: 300_000 }, { name: "SMITH^ANNA", id: "" }],
    ])("reads the patient: %s", (_, options, patient) => {
      expect(readPatientFromHead(dicomFile(options), true)).toEqual({ kind: "patient", patient });
    });
  });

  describe("given only the first bytes", () => {
    const long = dicomFile({ patientName: "SMITH^ANNA", patientId: "TW-1", filler: 100 * 1024 });

    it("asks for more while the header goes on, and reads the patient from a longer head", () => {
      expect(readPatientFromHead(long.subarray(0, 64 * 1024), false)).toEqual({ kind: "more" });
      expect(readPatientFromHead(long.subarray(0, 256 * 1024), false)).toEqual({
        kind: "patient",
        patient: { name: "SMITH^ANNA", id: "TW-1" },
      });
    });

    it("asks for more when the head ends inside the name, and gives up on a file cut there", () => {
      const plain = dicomFile({ patientName: "SMITH^ANNA", patientId: "TW-1" });
      const insideName = plain.length - 20;
      expect(readPatientFromHead(plain.subarray(0, insideName), false)).toEqual({ kind: "more" });
      expect(readPatientFromHead(plain.subarray(0, insideName), true)).toEqual({ kind: "unreadable" });
      expect(readPatientFromHead(long.subarray(0, 64 * 1024), true)).toEqual({ kind: "unreadable" });
    });
  });

  it.each([
    ["random bytes", Uint8Array.from({ length: 4000 }, (_, i) => (i * 37) % 256)],
    ["a PDF", new TextEncoder().encode("%PDF-1.4\n%%EOF\n")],
    ["a data set without the preamble", dicomFile({ patientName: "SMITH^ANNA" }).subarray(132)],
    ["the preamble alone", dicomFile({ patientName: "SMITH^ANNA" }).subarray(0, 140)],
  ])("cannot read %s", (_, bytes) => {
    expect(readPatientFromHead(bytes, true)).toEqual({ kind: "unreadable" });
  });
});

describe("readDicomPatients", () => {
  beforeEach(() => {
    vi.mocked(readHeads).mockClear();
  });
  const reads = () => vi.mocked(readHeads).mock.calls.map(([files, length]) => [files.length, length]);

  it("reads 8 KiB of every file at once, then more of those whose header goes on", async () => {
    const found = await readDicomPatients([
      dcm({ patientName: "SMITH^ANNA", pixels: 2 * 1024 * 1024 }),
      dcm({ patientName: "JONES^BEN", filler: 20 * 1024 }),
      dcm({ patientName: "LEE^CHO", filler: 100 * 1024, pixels: 2 * 1024 * 1024 }),
      new File(["%PDF-1.4"], "scan.dcm"),
    ]);
    expect(found).toEqual([
      { name: "SMITH^ANNA", id: "" },
      { name: "JONES^BEN", id: "" },
      { name: "LEE^CHO", id: "" },
      undefined,
    ]);
    expect(reads()).toEqual([
      [4, 8192],
      [2, 65536],
      [1, 262144],
    ]);
  });

  it("gives up at 1 MiB of header", async () => {
    expect(await readDicomPatient(dcm({ patientName: "SMITH^ANNA", filler: 2 * 1024 * 1024 }))).toBeUndefined();
    expect(reads().map(([, length]) => length)).toEqual([8192, 65536, 262144, 1048576]);
  });

  it("answers nothing for a truncated file, a file that is no DICOM, and a file the host cannot read", async () => {
    const whole = dicomFile({ patientName: "SMITH^ANNA", patientId: "TW-1" });
    const truncated = new File([whole.slice(0, whole.length - 20)], "cut.dcm");
    expect(await readDicomPatient(truncated)).toBeUndefined();
    expect(await readDicomPatient(new File(["%PDF-1.4"], "scan.dcm"))).toBeUndefined();
    vi.mocked(readHeads).mockResolvedValueOnce(["File not found"]);
    expect(await readDicomPatient(dcm({ patientName: "SMITH^ANNA" }))).toBeUndefined();
    vi.mocked(readHeads).mockRejectedValueOnce(new Error("Request cancelled"));
    expect(await readDicomPatient(dcm({ patientName: "SMITH^ANNA" }))).toBeUndefined();
  });
});
