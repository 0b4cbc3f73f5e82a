// Which files can be uploaded. Both drop zones (the Upload tab's and an opened patient's), the file dialog
// and watched folders use these rules, so they never disagree. The table is shared with the host
// (fileTypes.json, built into it): the host types the files it hands over by it, and the page judges them
// by it, so a name means the same type on both sides.

import { isExportIndex } from "../host/grants";
import fileTypes from "./fileTypes.json";

/** 25 MiB; a file of exactly this size is still accepted. */
export const MAX_FILE_SIZE: number = fileTypes.maxFileSize;

/**
 * Accepted media types and extensions. A file passes when its type matches any type of the table or its
 * name ends in any extension of it; type and extension need not belong to the same row.
 */
const ENTRIES: readonly string[] = fileTypes.accepted.flatMap((row) => [row.type, ...row.extensions]);

/** The file dialog's type filter: every type and extension of the table, in order. */
export const ACCEPT_ATTRIBUTE = ENTRIES.join(",");

// Programs are never uploaded, whatever type they came with: an export's viewer is not a patient's document.
// They are known by name, since every file on a USB stick shows the execute bit.
const NEVER_ACCEPTED: readonly string[] = fileTypes.neverAccepted;

// Common extensions and their registered media types, for files handed over without a type.
const MEDIA_TYPES: Readonly<Record<string, string>> = fileTypes.mediaTypes;

/** Every extension the table above knows, lower-cased, without the dot. */
export const KNOWN_EXTENSIONS: readonly string[] = Object.keys(MEDIA_TYPES);

/** The media type of a file name's extension, or "" when the name has none or it is not a common one. */
export function mediaTypeForName(name: string): string {
  const dot = name.lastIndexOf(".");
  if (dot < 0) return "";
  const extension = name.slice(dot + 1).toLowerCase();
  return Object.hasOwn(MEDIA_TYPES, extension) ? MEDIA_TYPES[extension] : "";
}

const SKIPS = fileTypes.walkSkips;

/**
 * Whether a walk of a folder leaves out an entry of this name (a folder with all it holds): hidden names,
 * and files written under a temporary name that become the real file by a rename. The host's walks use the
 * same rule; only entries found inside a folder are judged, never a file the user named.
 */
export function walkLeavesOut(name: string, folder: boolean): boolean {
  if (SKIPS.namesStartingWith.some((prefix) => name.startsWith(prefix))) return true;
  if (folder) return false;
  const lower = name.toLowerCase();
  return (
    SKIPS.fileNamesStartingWith.some((prefix) => name.startsWith(prefix)) ||
    SKIPS.fileNamesEndingWith.some((ending) => lower.endsWith(ending)) ||
    SKIPS.fileNames.includes(lower)
  );
}

// The size of each accepted file as it arrived from the drop or the dialog, before anything else was done
// with it. The uploader compares what it is about to send with this, so that a handle that lost its bytes
// on the way (a copy of a host stand-in has neither its grant nor its size) fails instead of going up empty.
const chosenSizes = new WeakMap<Blob, number>();

/** The size the user chose the file at, as it came from the drop or the dialog; its own size if unknown. */
export function chosenSize(file: File): number {
  return chosenSizes.get(file) ?? file.size;
}

/**
 * Gives a file without a type the one its extension suggests. The file is typed where it is, never copied:
 * a file the host handed over is a stand-in whose bytes stay on disk, and a copy would lose them.
 */
export function withMediaType(file: File): File {
  if (file.type) return file;
  const type = mediaTypeForName(file.name);
  if (type) Object.defineProperty(file, "type", { value: type, configurable: true });
  return file;
}

function matchesEntry(entry: string, name: string, type: string): boolean {
  if (entry.startsWith(".")) return name.endsWith(entry);
  if (entry.endsWith("/*")) return type.split("/")[0] === entry.slice(0, -2);
  return type === entry;
}

/** Why a file is left out: a type the table does not accept (or a program), or a size over 25 MiB. */
export type LeftOutReason = "type" | "size";

/** Why a file (already given its type by `withMediaType`) fails the rules, or null when it passes them. */
export function reasonLeftOut(file: Pick<File, "name" | "type" | "size">): LeftOutReason | null {
  const name = file.name.toLowerCase();
  const type = file.type.toLowerCase();
  if (NEVER_ACCEPTED.some((extension) => name.endsWith(extension))) return "type";
  if (!ENTRIES.some((entry) => matchesEntry(entry, name, type))) return "type";
  return file.size <= MAX_FILE_SIZE ? null : "size";
}

/** Whether a file (already given its type by `withMediaType`) passes the type test and the size test. */
export function isAcceptable(file: Pick<File, "name" | "type" | "size">): boolean {
  return reasonLeftOut(file) === null;
}

/** One drop, pick or batch of watched files, sorted by the rules. */
export interface Intake {
  /** In their given order, typed. */
  accepted: File[];
  /** What the user is told of: files of theirs that will not be sent, and why. */
  leftOut: Array<{ file: File; reason: LeftOutReason }>;
  /** DICOM media exports' indexes (DICOMDIR): part of an export, not a document; left out without a word. */
  indexes: File[];
}

/** Sorts files by the rules: accepted ones typed, the others with their reason. */
export function sortFiles(files: Iterable<File>): Intake {
  const intake: Intake = { accepted: [], leftOut: [], indexes: [] };
  for (const file of files) {
    const size = file.size;
    const typed = withMediaType(file);
    if (isExportIndex(typed)) {
      intake.indexes.push(typed);
      continue;
    }
    const reason = reasonLeftOut(typed);
    if (reason !== null) {
      intake.leftOut.push({ file: typed, reason });
      continue;
    }
    chosenSizes.set(typed, size);
    intake.accepted.push(typed);
  }
  return intake;
}

/** The acceptable files, in their given order, typed. */
export function acceptFiles(files: Iterable<File>): File[] {
  return sortFiles(files).accepted;
}

const REASON_TEXTS: Record<LeftOutReason, string> = {
  type: "not a supported type",
  size: "over 25 MB",
};
// A notice names a few files; the rest are counted.
const NAMED_FILES = 3;

const filesCount = (count: number) => `${count} ${count === 1 ? "file" : "files"}`;

function namesOf(files: readonly File[]): string {
  const names = files.slice(0, NAMED_FILES).map((file) => file.name);
  const more = files.length - names.length;
  return more > 0 ? `${names.join(", ")} and ${more} more` : names.join(", ");
}

/**
 * What the user is told of the files an intake leaves out, or null when there is nothing to tell:
 * "3 files left out: not a supported type (viewer.exe, AUTORUN.INF, LICENSE)". An export's index is not
 * counted beside other files; a drop of nothing but an index is told, since nothing else happens.
 */
export function leftOutNotice(intake: Intake): string | null {
  const groups = (Object.keys(REASON_TEXTS) as LeftOutReason[])
    .map((reason) => ({ reason, files: intake.leftOut.filter((entry) => entry.reason === reason).map((e) => e.file) }))
    .filter((group) => group.files.length > 0);
  if (groups.length === 0) {
    if (intake.accepted.length > 0 || intake.indexes.length === 0) return null;
    return (
      `${filesCount(intake.indexes.length)} left out: the index of a DICOM export, which lists its images ` +
      `but is not one (${namesOf(intake.indexes)})`
    );
  }
  const total = filesCount(intake.leftOut.length);
  if (groups.length === 1) return `${total} left out: ${REASON_TEXTS[groups[0].reason]} (${namesOf(groups[0].files)})`;
  const parts = groups.map(
    (group) => `${filesCount(group.files.length)} ${REASON_TEXTS[group.reason]} (${namesOf(group.files)})`,
  );
  return `${total} left out: ${parts.join("; ")}`;
}
