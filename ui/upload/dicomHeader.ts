// The patient a DICOM file names in its header, read with dicom-parser from the first bytes of the file.
// Nothing here ever throws: a file that cannot be read is simply not checked.

import { parseDicom, type DataSet, type Element } from "dicom-parser";
import { readHeads } from "../host/grants";

/** What a DICOM file's header says about its patient. */
export interface DicomPatient {
  /** Patient's Name (0010,0010) decoded, with DICOM's "^" and "=" separators kept; empty when absent. */
  name: string;
  /** Patient ID (0010,0020), trimmed; empty when absent. */
  id: string;
  /** Study and Series Instance UID (0020,000D / 0020,000E) and Modality (0008,0060), when the file has them. */
  studyUid?: string;
  seriesUid?: string;
  modality?: string;
}

export type HeaderReading =
  | { kind: "patient"; patient: DicomPatient }
  /** The bytes end before the patient's elements do; a longer head may tell. */
  | { kind: "more" }
  /** Not a DICOM file, or one the parser cannot read (cut short, compressed, damaged). */
  | { kind: "unreadable" };

const CHARSET = "x00080005";
const PATIENT_NAME = "x00100010";
const PATIENT_ID = "x00100020";
const MODALITY = "x00080060";
const STUDY_UID = "x0020000d";
const SERIES_UID = "x0020000e";

// Most headers end within the first few KiB; a few carry long private blocks before the patient's group.
// Each round reads more, of the files whose header went on past the round before.
const READS = [8 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024];

// Specific Character Set terms and the decoder labels that read them. ISO 2022 terms name the same sets with
// code extensions; their escape sequences only appear in the ideographic and phonetic parts of a name.
const DECODERS: Record<string, string> = {
  "ISO_IR 6": "utf-8",
  "ISO_IR 100": "iso-8859-1",
  "ISO_IR 101": "iso-8859-2",
  "ISO_IR 109": "iso-8859-3",
  "ISO_IR 110": "iso-8859-4",
  "ISO_IR 144": "iso-8859-5",
  "ISO_IR 127": "iso-8859-6",
  "ISO_IR 126": "iso-8859-7",
  "ISO_IR 138": "iso-8859-8",
  "ISO_IR 148": "iso-8859-9",
  "ISO_IR 203": "iso-8859-15",
  "ISO_IR 166": "windows-874",
  "ISO_IR 192": "utf-8",
  GB18030: "gb18030",
  GBK: "gbk",
};

/** Whether the bytes carry DICOM's "DICM" marker after the 128-byte preamble. */
function hasDicomMarker(bytes: Uint8Array): boolean {
  return (
    bytes.length >= 132 && bytes[128] === 0x44 && bytes[129] === 0x49 && bytes[130] === 0x43 && bytes[131] === 0x4d
  );
}

/**
 * Reads the patient from the first bytes of a DICOM file. `complete` says the bytes are the whole file, so
 * a header cut short is a damaged file rather than a reason to read on.
 */
export function readPatientFromHead(bytes: Uint8Array, complete: boolean): HeaderReading {
  const notYet: HeaderReading = complete ? { kind: "unreadable" } : { kind: "more" };
  if (!hasDicomMarker(bytes)) return { kind: "unreadable" };

  let dataSet: DataSet;
  let cut = false;
  try {
    // Parsing stops at the Series Instance UID, so the pixel data beyond the head is never asked for.
    dataSet = parseDicom(bytes, { untilTag: SERIES_UID });
  } catch (failure) {
    // The parser hands back what it read before it ran out of bytes; the meta header alone gives nothing.
    const partial = (failure as { dataSet?: DataSet } | null)?.dataSet;
    if (!partial) return notYet;
    dataSet = partial;
    cut = true;
  }
  // An absent name or id is known to be absent only once the parser has gone past where they would be.
  if (cut && !Object.keys(dataSet.elements).some((tag) => tag > PATIENT_ID)) return notYet;

  const whole = (tag: string): Element | undefined | null => {
    const element = dataSet.elements[tag];
    if (!element) return undefined;
    return element.dataOffset + element.length <= bytes.length && !element.hadUndefinedLength ? element : null;
  };
  const charset = whole(CHARSET);
  const name = whole(PATIENT_NAME);
  const id = whole(PATIENT_ID);
  if (charset === null || name === null || id === null) return notYet;

  const decoderLabel = charset ? decoderFor(asciiValue(bytes, charset)) : undefined;
  const patient: DicomPatient = {
    name: name ? trimValue(decode(bytes.subarray(name.dataOffset, name.dataOffset + name.length), decoderLabel)) : "",
    id: id ? trimValue(decode(bytes.subarray(id.dataOffset, id.dataOffset + id.length), decoderLabel)) : "",
  };
  // The series a file belongs to, when it names one whole; a file without it stands alone.
  const text = (tag: string) => {
    const element = whole(tag);
    return element ? trimValue(asciiValue(bytes, element)) : "";
  };
  const studyUid = text(STUDY_UID);
  const seriesUid = text(SERIES_UID);
  if (studyUid !== "" && seriesUid !== "") Object.assign(patient, { studyUid, seriesUid, modality: text(MODALITY) });
  return { kind: "patient", patient };
}

/**
 * The patient named in each file's DICOM header, in order; undefined for a file that is not a DICOM file or
 * cannot be read. Only the heads of the files are read, all files at once: 8 KiB first, then more (64 KiB,
 * 256 KiB, 1 MiB) of the files whose header goes on past what was read.
 */
export async function readDicomPatients(
  files: readonly File[],
  signal?: AbortSignal,
): Promise<Array<DicomPatient | undefined>> {
  const found = new Array<DicomPatient | undefined>(files.length);
  let open = files.map((_, index) => index);
  for (const length of READS) {
    if (open.length === 0) break;
    let heads: Array<Uint8Array | string>;
    try {
      heads = await readHeads(
        open.map((index) => files[index]),
        length,
        signal,
      );
    } catch {
      // The files not read yet go unchecked; their uploads meet any fault of their own.
      return found;
    }
    const more: number[] = [];
    for (const [i, index] of open.entries()) {
      const bytes = heads[i];
      // A file the host can no longer read fails its upload with the host's own text; nothing to add here.
      if (typeof bytes === "string") continue;
      const complete = bytes.length < length || bytes.length >= files[index].size;
      const reading = readPatientFromHead(bytes, complete);
      if (reading.kind === "patient") found[index] = reading.patient;
      else if (reading.kind === "more" && !complete) more.push(index);
    }
    open = more;
  }
  return found;
}

/** The patient named in one file's DICOM header (see readDicomPatients). */
export async function readDicomPatient(file: File, signal?: AbortSignal): Promise<DicomPatient | undefined> {
  return (await readDicomPatients([file], signal))[0];
}

function asciiValue(bytes: Uint8Array, element: Element): string {
  return new TextDecoder("iso-8859-1").decode(bytes.subarray(element.dataOffset, element.dataOffset + element.length));
}

// The first term the page can decode wins; an empty first term is the default repertoire (ASCII), which
// every decoder here reads alike.
function decoderFor(charsetValue: string): string | undefined {
  for (const term of charsetValue.split("\\").map((t) => t.trim())) {
    const label = DECODERS[term.replace(/^ISO 2022 IR /, "ISO_IR ")];
    if (label) return label;
  }
  return undefined;
}

function decode(value: Uint8Array, label: string | undefined): string {
  if (label) {
    try {
      return new TextDecoder(label).decode(value);
    } catch {
      // A label the web view does not know: fall through to the guess below.
    }
  }
  // Files that declare no character set still carry names beyond ASCII: UTF-8 when the bytes are valid
  // UTF-8, otherwise the Latin-1 that older systems write.
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(value);
  } catch {
    return new TextDecoder("iso-8859-1").decode(value);
  }
}

// Values are padded to an even length with a space (text) or NUL.
function trimValue(text: string): string {
  return text.replace(/^[\s\0]+|[\s\0]+$/g, "");
}
