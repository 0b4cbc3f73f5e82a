// Small DICOM Part 10 files for tests: a 128-byte preamble, "DICM", the group 0002 meta header (always
// explicit VR little endian), then a data set in the chosen transfer syntax with the elements a patient
// check reads. Values are encoded in the file's declared character set.

export type TransferSyntax = "explicit-little" | "implicit-little" | "explicit-big";

export interface DicomFileOptions {
  /** Specific Character Set (0008,0005), e.g. "ISO_IR 100" or "ISO_IR 192"; left out when absent. */
  charset?: string;
  /** Patient's Name (0010,0010) as text, or as raw bytes to write as they are; left out when absent. */
  patientName?: string | Uint8Array;
  /** Patient ID (0010,0020); left out when absent. */
  patientId?: string;
  transferSyntax?: TransferSyntax;
  /** Bytes of a private element put before the patient's, to push the patient beyond the first read. */
  filler?: number;
  /** Study and Series Instance UID (0020,000D / 0020,000E); left out when absent. */
  studyUid?: string;
  seriesUid?: string;
  /** Modality (0008,0060); "OT" when not given. */
  modality?: string;
  /** Bytes of pixel data after the patient, as an image file would have. */
  pixels?: number;
}

const SYNTAX_UIDS: Record<TransferSyntax, string> = {
  "implicit-little": "1.2.840.10008.1.2",
  "explicit-little": "1.2.840.10008.1.2.1",
  "explicit-big": "1.2.840.10008.1.2.2",
};

// VRs whose explicit length takes 4 bytes after 2 reserved ones.
const LONG_VRS = new Set(["OB", "OW", "OF", "SQ", "UT", "UN"]);

function encodeText(text: string, charset: string | undefined): Uint8Array {
  if (charset === "ISO_IR 100") return Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff);
  return new TextEncoder().encode(text);
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function element(
  syntax: TransferSyntax,
  group: number,
  tag: number,
  vr: string,
  value: Uint8Array,
  pad: number,
): Uint8Array {
  const padded = value.length % 2 ? concat([value, Uint8Array.of(pad)]) : value;
  const little = syntax !== "explicit-big";
  const head = new DataView(new ArrayBuffer(12));
  head.setUint16(0, group, little);
  head.setUint16(2, tag, little);
  let headLength: number;
  if (syntax === "implicit-little") {
    head.setUint32(4, padded.length, true);
    headLength = 8;
  } else {
    head.setUint8(4, vr.charCodeAt(0));
    head.setUint8(5, vr.charCodeAt(1));
    if (LONG_VRS.has(vr)) {
      head.setUint32(8, padded.length, little);
      headLength = 12;
    } else {
      head.setUint16(6, padded.length, little);
      headLength = 8;
    }
  }
  return concat([new Uint8Array(head.buffer, 0, headLength), padded]);
}

const ascii = (text: string) => new TextEncoder().encode(text);
const SPACE = 0x20;

/** The bytes of a DICOM file holding the given patient. */
export function dicomFile(options: DicomFileOptions = {}): Uint8Array {
  const syntax = options.transferSyntax ?? "explicit-little";
  const sopClass = "1.2.840.10008.5.1.4.1.1.7"; // secondary capture
  const instance = "2.25.271828182845904523536028747135";
  const meta = concat([
    element("explicit-little", 0x0002, 0x0001, "OB", Uint8Array.of(0, 1), 0),
    element("explicit-little", 0x0002, 0x0002, "UI", ascii(sopClass), 0),
    element("explicit-little", 0x0002, 0x0003, "UI", ascii(instance), 0),
    element("explicit-little", 0x0002, 0x0010, "UI", ascii(SYNTAX_UIDS[syntax]), 0),
  ]);
  const groupLength = new Uint8Array(4);
  new DataView(groupLength.buffer).setUint32(0, meta.length, true);

  const data: Uint8Array[] = [];
  if (options.charset !== undefined) data.push(element(syntax, 0x0008, 0x0005, "CS", ascii(options.charset), SPACE));
  data.push(element(syntax, 0x0008, 0x0016, "UI", ascii(sopClass), 0));
  data.push(element(syntax, 0x0008, 0x0060, "CS", ascii(options.modality ?? "OT"), SPACE));
  if (options.filler) data.push(element(syntax, 0x0009, 0x1001, "OB", new Uint8Array(options.filler).fill(0x41), 0));
  if (options.patientName !== undefined) {
    const name =
      typeof options.patientName === "string" ? encodeText(options.patientName, options.charset) : options.patientName;
    data.push(element(syntax, 0x0010, 0x0010, "PN", name, SPACE));
  }
  if (options.patientId !== undefined)
    data.push(element(syntax, 0x0010, 0x0020, "LO", ascii(options.patientId), SPACE));
  data.push(element(syntax, 0x0010, 0x0040, "CS", ascii("O"), SPACE));
  if (options.studyUid !== undefined) data.push(element(syntax, 0x0020, 0x000d, "UI", ascii(options.studyUid), 0));
  if (options.seriesUid !== undefined) data.push(element(syntax, 0x0020, 0x000e, "UI", ascii(options.seriesUid), 0));
  if (options.pixels) data.push(element(syntax, 0x7fe0, 0x0010, "OW", new Uint8Array(options.pixels), 0));

  return concat([
    new Uint8Array(128),
    ascii("DICM"),
    element("explicit-little", 0x0002, 0x0000, "UL", groupLength, 0),
    meta,
    ...data,
  ]);
}
