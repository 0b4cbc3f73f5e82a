// Checks made after the patient is chosen and before anything is sent: files the patient already has, and
// DICOM files whose header names someone else. A check that cannot be made in time is skipped, never a
// reason to hold the files back.

import { listFilesCached } from "../cache/listingCache";
import { dicomFacts, type DicomFacts } from "../host/grants";
import type { FileRecord, Patient } from "../service/types";
import { knownInstances, knownUid, noteUid, sentInstances, type KnownInstances } from "./sentInstances";
import { queueItems, uploadStore, type QueueItem } from "./uploadStore";

/** How long the run waits for the patient's file listing before it starts without the duplicate check. */
const LISTING_WAIT_MS = 3000;
/** How long the DICOM headers may take to read before their files go up unchecked. */
const HEADER_WAIT_MS = 3000;
// The service's largest page: the newest files are the likeliest to be dropped again.
const LISTING_LIMIT = 100;

/** A held file the patient already has. */
export interface Duplicate {
  file: File;
  /** When the earlier copy was uploaded (the latest, when there are several). */
  uploadedAt: Date;
}

/** A held DICOM file whose header names another patient than the chosen one. */
export interface Mismatch {
  file: File;
  found: DicomFacts;
}

export interface Findings {
  duplicates: Duplicate[];
  mismatches: Mismatch[];
}

export type DuplicateChoice = "skip" | "all" | "cancel";
export type MismatchChoice = "upload" | "cancel";

/** How the user is asked; each question is asked only when there is something to ask about. */
export interface Questions {
  duplicates: (duplicates: Duplicate[]) => Promise<DuplicateChoice>;
  mismatches: (mismatches: Mismatch[]) => Promise<MismatchChoice>;
}

// Letters that lose nothing of their identity to a plain Latin spelling but have no decomposition to strip.
const PLAIN_SPELLINGS: Record<string, string> = {
  ß: "ss",
  æ: "ae",
  œ: "oe",
  ø: "o",
  ł: "l",
  đ: "d",
  ð: "d",
  þ: "th",
  ı: "i",
};

/**
 * The words of a name, lower-cased, without accents, apostrophes or other marks: "Zoë O'Neill" and
 * "ONEILL^ZOE" both give "oneill" and "zoe". Hyphens, blanks and DICOM's "^" separate words.
 */
function nameWords(text: string): string[] {
  return text
    .normalize("NFKD")
    .replace(/\p{M}+/gu, "")
    .toLowerCase()
    .replace(/[ßæœøłđðþı]/g, (letter) => PLAIN_SPELLINGS[letter])
    .replace(/['’‘`´]/g, "")
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);
}

// A DICOM person name has up to three representations (alphabetic, ideographic, phonetic), which the host
// decoded each on its own, every one "Family^Given^Middle^Prefix^Suffix". Titles and suffixes are not part of
// the name compared.
function dicomNameVariants(found: DicomFacts): string[][] {
  const { alphabetic, ideographic, phonetic } = found.nameGroups;
  return [alphabetic, ideographic, phonetic]
    .map((group) => nameWords(group.split("^").slice(0, 3).join(" ")))
    .filter((words) => words.length > 0);
}

const sameWords = (a: string[], b: string[]) =>
  a.length === b.length && [...a].sort().join(" ") === [...b].sort().join(" ");

/**
 * Whether a DICOM file's patient is the chosen patient: the same name words in any order (any of the
 * name's representations may match), and, when both have one, the same id. A file without a name passes.
 */
export function patientMatches(found: DicomFacts, patient: Patient): boolean {
  const variants = dicomNameVariants(found);
  if (variants.length === 0) return true;
  const chosen = nameWords(`${patient.firstName} ${patient.lastName}`);
  if (!variants.some((words) => sameWords(words, chosen))) return false;
  const fileId = found.patientId.trim().toLowerCase();
  const patientId = (patient.externalId ?? "").trim().toLowerCase();
  return fileId === "" || patientId === "" || fileId === patientId;
}

/** A DICOM person name as people write it: "SMITH^ANNA^MARIA" reads "SMITH, ANNA MARIA". */
export function displayDicomName(name: string): string {
  const [family = "", given = "", middle = "", prefix = "", suffix = ""] = name.split("=")[0].split("^");
  const rest = [prefix, given, middle, suffix]
    .map((part) => part.trim())
    .filter(Boolean)
    .join(" ");
  return [family.trim(), rest].filter(Boolean).join(", ");
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "5 Mar 2025", in local time; English month names whatever the locale, as the rest of the UI is English. */
export function formatUploadDate(date: Date): string {
  return `${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

/**
 * The held files the patient already has. A DICOM file whose SOP Instance UID is known is one this app sent
 * to them when its UID is kept for them; it is never a copy of a record kept as another instance, however
 * alike their names and sizes (exports name every series' slices alike). Other files, and records whose
 * instance is not known, match by name and size a file the service holds for the patient or a row this
 * session has completed for them.
 */
export function findDuplicates(
  files: readonly File[],
  stored: readonly FileRecord[],
  queue: readonly QueueItem[],
  patientId: string,
  known: KnownInstances = knownInstances([]),
): Duplicate[] {
  // By name and size for files without a UID; without records kept as instances for files with one.
  const anyRecord = new Map<string, Date>();
  const unknownRecord = new Map<string, Date>();
  const note = (into: Map<string, Date>, key: string, at: Date) => {
    const latest = into.get(key);
    if (!Number.isNaN(at.getTime()) && (!latest || at > latest)) into.set(key, at);
  };
  const byName = (name: string, size: number) => `${size}:${name}`;
  const storedIds = new Set<string>();
  for (const record of stored) {
    if (record.patientId === undefined || record.patientId === patientId) {
      storedIds.add(record.id);
      const at = new Date(record.createdAt);
      note(anyRecord, byName(record.name, record.size), at);
      if (!known.byRecord.has(record.id)) note(unknownRecord, byName(record.name, record.size), at);
    }
  }
  for (const item of queue) {
    if (item.status === "completed" && item.patientId === patientId) {
      const uid = known.uidOf(item.file);
      const at = new Date(item.startedAt ?? Date.now());
      note(anyRecord, byName(item.file.name, item.file.size), at);
      note(unknownRecord, uid ? `uid:${uid}` : byName(item.file.name, item.file.size), at);
    }
  }
  for (const sent of known.byUid.values()) {
    // A record the listing shows, or one whose answer never came: the patient has it. A record the listing
    // of their newest files leaves out may have been deleted since, and is not asked about.
    if (sent.recordId === "" || storedIds.has(sent.recordId) || stored.length >= LISTING_LIMIT) {
      note(unknownRecord, `uid:${sent.uid}`, new Date(sent.sentAt));
    }
  }
  return files.flatMap((file) => {
    const uid = known.uidOf(file);
    const key = byName(file.name, file.size);
    const uploadedAt = uid ? (unknownRecord.get(`uid:${uid}`) ?? unknownRecord.get(key)) : anyRecord.get(key);
    return uploadedAt ? [{ file, uploadedAt }] : [];
  });
}

/**
 * What is known of the instances for the patient: the kept instances of the held files' UIDs and of the
 * stored records; nothing when it cannot be asked (the files are then judged by name and size).
 */
export async function instancesFor(
  files: readonly File[],
  stored: readonly FileRecord[],
  patientId: string,
): Promise<KnownInstances> {
  const uids = [...new Set(files.flatMap((file) => knownUid(file) ?? []))];
  try {
    return knownInstances(
      await sentInstances(
        patientId,
        uids,
        stored.map((record) => record.id),
      ),
    );
  } catch (failure) {
    console.warn("The instances sent to the patient could not be looked up:", failure);
    return knownInstances([]);
  }
}

/**
 * The patient's files on the service: the fresh page when it comes within `waitMs`, otherwise the cached
 * page; undefined when there is neither, and the duplicate check is then skipped.
 */
export function patientFilesOnService(patientId: string, waitMs = LISTING_WAIT_MS): Promise<FileRecord[] | undefined> {
  const signal = { cancelled: false };
  let cached: FileRecord[] | undefined;
  return new Promise<FileRecord[] | undefined>((resolve) => {
    const settle = (files: FileRecord[] | undefined, note?: string) => {
      if (signal.cancelled) return;
      signal.cancelled = true;
      clearTimeout(timer);
      if (files === undefined && note) console.warn("Duplicate check skipped:", note);
      resolve(files);
    };
    const timer = setTimeout(
      () => settle(cached, `the patient's files could not be listed within ${waitMs / 1000} seconds`),
      waitMs,
    );
    listFilesCached({
      page: 1,
      limit: LISTING_LIMIT,
      patientId,
      signal,
      onCached: (data) => {
        cached = data;
      },
      onFresh: (data) => settle(data),
      onError: (failure) => settle(undefined, `the patient's files could not be listed (${String(failure)})`),
    }).then(
      // A failed fresh load with a cached page reports nothing: the cached page stands.
      () => settle(cached, "the patient's files could not be listed"),
      (failure) => settle(cached, `the patient's files could not be listed (${String(failure)})`),
    );
  });
}

// Extensions of the other accepted formats: such a file is not looked into, whatever type it came with.
const OTHER_FORMATS = /\.(jpe?g|png|webp|gif|tiff?|pdf|docx?|stl|zip)$/i;

/**
 * Whether a file may be a DICOM file: named .dcm or typed as one, or of no telling type (DICOM series are
 * often written without extensions) and not named as another accepted format.
 */
export function mayBeDicom(file: File): boolean {
  const type = file.type.toLowerCase();
  if (file.name.toLowerCase().endsWith(".dcm") || type === "application/dicom") return true;
  return (type === "" || type === "application/octet-stream") && !OTHER_FORMATS.test(file.name);
}

/**
 * The held DICOM files whose header names another patient; unreadable files are left out. The host reads the
 * headers of all files at once, in a few calls; what is not read within `waitMs` goes up unchecked.
 */
export async function findMismatches(
  files: readonly File[],
  patient: Patient,
  waitMs = HEADER_WAIT_MS,
): Promise<Mismatch[]> {
  const candidates = files.filter(mayBeDicom);
  if (candidates.length === 0) return [];
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), waitMs);
  let answers;
  try {
    answers = await dicomFacts(candidates, abort.signal);
  } catch {
    // Not read in time (or the host could not read them now): the files go up unchecked.
    return [];
  } finally {
    clearTimeout(timer);
  }
  return candidates.flatMap((file, index) => {
    const answer = answers[index];
    // Read once: the check for files the patient has tells slices apart by their instance.
    noteUid(file, answer.kind === "dicom" ? answer.sopInstanceUid : null);
    return answer.kind === "dicom" && !patientMatches(answer, patient) ? [{ file, found: answer }] : [];
  });
}

/** One line of the question about files naming another patient. */
export interface MismatchLine {
  /** The file's name, or for a series its modality, first file and how many more. */
  title: string;
  found: DicomFacts;
  files: number;
}

/**
 * The lines of the question about files naming another patient: one per DICOM series (its slices name the
 * same patient, so a 600-slice series is one line, not 600), one per file that names no series.
 */
export function mismatchLines(mismatches: readonly Mismatch[]): MismatchLine[] {
  const lines = new Map<string, { first: string; found: DicomFacts; files: number }>();
  mismatches.forEach(({ file, found }, index) => {
    // The name is part of the key: a series whose slices named two people would otherwise hide one.
    const key =
      found.studyUid !== "" && found.seriesUid !== ""
        ? JSON.stringify([found.studyUid, found.seriesUid, found.patientName, found.patientId])
        : `#${index}`;
    const line = lines.get(key);
    if (line) line.files += 1;
    else lines.set(key, { first: file.name, found, files: 1 });
  });
  return [...lines.values()].map(({ first, found, files }) => ({
    title: files === 1 ? first : `${found.modality || "DICOM"} series: ${first} and ${files - 1} more`,
    found,
    files,
  }));
}

/** Both checks at once, for the held files and the chosen patient. */
export async function inspectFiles(files: readonly File[], patient: Patient): Promise<Findings> {
  const [stored, mismatches] = await Promise.all([patientFilesOnService(patient.id), findMismatches(files, patient)]);
  const known = await instancesFor(files, stored ?? [], patient.id);
  return {
    // Without the listing the session's own completed rows still count: they need no waiting.
    duplicates: findDuplicates(files, stored ?? [], queueItems(uploadStore.getState()), patient.id, known),
    mismatches,
  };
}

/**
 * The files to send after asking about what the checks found: duplicates first, then DICOM files naming
 * another patient among the files still going. Cancel on duplicates sends nothing; Cancel on mismatches
 * holds back only those files.
 */
export async function filesToSend(files: readonly File[], findings: Findings, ask: Questions): Promise<File[]> {
  let sending = [...files];
  if (findings.duplicates.length > 0) {
    const choice = await ask.duplicates(findings.duplicates);
    if (choice === "cancel") return [];
    if (choice === "skip") {
      const skipped = new Set(findings.duplicates.map((d) => d.file));
      sending = sending.filter((file) => !skipped.has(file));
    }
  }
  const mismatches = findings.mismatches.filter((m) => sending.includes(m.file));
  if (mismatches.length > 0 && (await ask.mismatches(mismatches)) === "cancel") {
    const heldBack = new Set(mismatches.map((m) => m.file));
    sending = sending.filter((file) => !heldBack.has(file));
  }
  return sending;
}
