// Turns a drop into one flat list of files. Folders dropped by a real browser drag arrive as directory
// entries and are read here; folders delivered by the host's own drop layer arrive already flattened as
// File objects (with webkitRelativePath set) whose items cannot give entries, so both shapes must work.

import { grantOf } from "../host/grants";
import { walkLeavesOut } from "./acceptance";

type Pending = { file: File } | { folder: FileSystemDirectoryEntry };

// A file of a folder that reached the page already flattened is judged by its path below that folder.
function leftOutBelowFolder(file: File): boolean {
  const parts = (file.webkitRelativePath ?? "").split("/");
  if (parts.length < 2) return false;
  return parts.slice(1, -1).some((folder) => walkLeavesOut(folder, true)) || walkLeavesOut(parts.at(-1)!, false);
}

function entryOf(item: DataTransferItem): FileSystemEntry | null {
  try {
    return item.webkitGetAsEntry?.() ?? null;
  } catch {
    // Synthetic drops (the host's drop layer) refuse to give entries.
    return null;
  }
}

function readBatch(reader: FileSystemDirectoryReader): Promise<FileSystemEntry[]> {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

function fileOf(entry: FileSystemFileEntry): Promise<File> {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

/** Depth first, in the order the system lists each folder, sub-folders expanded in place. */
async function readFolder(folder: FileSystemDirectoryEntry, into: File[]): Promise<void> {
  const reader = folder.createReader();
  const entries: FileSystemEntry[] = [];
  try {
    // readEntries hands out a folder's listing in batches; an empty batch means the listing is complete.
    for (;;) {
      const batch = await readBatch(reader);
      if (batch.length === 0) break;
      entries.push(...batch);
    }
  } catch {
    // An unreadable folder contributes what could be listed.
  }
  for (const entry of entries) {
    // Hidden and temporary names, system clutter (.DS_Store, Thumbs.db) among them: the rule of every walk,
    // the host's too.
    if (walkLeavesOut(entry.name, entry.isDirectory)) continue;
    if (entry.isDirectory) {
      await readFolder(entry as FileSystemDirectoryEntry, into);
    } else if (entry.isFile) {
      try {
        into.push(await fileOf(entry as FileSystemFileEntry));
      } catch {
        // A file that vanished or cannot be opened is left out like any unusable file.
      }
    }
  }
}

/** Every file of a drop, folders read recursively, in drop order, without what a walk leaves out. */
export async function readDroppedFiles(data: DataTransfer): Promise<File[]> {
  // A drop from outside the window was read by the host, folders already flattened in order by the same
  // rules; asking each of its items for an entry costs about a millisecond apiece in WebKit, so its files are
  // taken as they are.
  const delivered = Array.from(data.files ?? []);
  if (delivered.length > 0 && delivered.every((file) => grantOf(file) !== undefined)) return delivered;

  // Entries and files must be taken from the items before the first wait: the browser empties the drop's
  // data store once the event handler has returned.
  const pending: Pending[] = [];
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== "file") continue;
    const entry = entryOf(item);
    if (entry?.isDirectory) {
      pending.push({ folder: entry as FileSystemDirectoryEntry });
      continue;
    }
    const file = item.getAsFile();
    if (file) pending.push({ file });
  }
  if (pending.length === 0) {
    for (const file of Array.from(data.files ?? [])) pending.push({ file });
  }

  const files: File[] = [];
  for (const next of pending) {
    if (!("file" in next)) await readFolder(next.folder, files);
    else if (!leftOutBelowFolder(next.file)) files.push(next.file);
  }
  return files;
}

type DropzoneEvent = Event | { type: string; dataTransfer?: DataTransfer | null; target?: EventTarget | null };

/**
 * The files of a drop zone event. During a drag only the dragged items are reported (nothing is read: their
 * names and sizes are unknown until the drop, and the zone does not judge files before it); a drop is read
 * in full; a file dialog pick is taken as the dialog reports it, without any name filtering.
 */
export async function filesFromZoneEvent(event: DropzoneEvent | unknown[]): Promise<(File | DataTransferItem)[]> {
  if (Array.isArray(event)) return [];
  const data = "dataTransfer" in event ? event.dataTransfer : null;
  if (data) {
    if (event.type === "drop") return readDroppedFiles(data);
    return Array.from(data.items ?? []).filter((item) => item.kind === "file");
  }
  const input = event.target as HTMLInputElement | null;
  return input?.files ? Array.from(input.files) : [];
}
