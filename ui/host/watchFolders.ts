// Folders the host watches for the signed-in user: what a scanner or an imaging program exports there is
// offered to the page as soon as each file is complete, granted like a dropped file. The page never sees a
// folder's path, only its id and name. The host keeps a ledger of every watched file the page queued or
// ignored, and never offers one of those again.

import { onHostEvent, type HostFile } from "./events";
import { invokeCommand } from "./invoke";

export type WatchFolderStatus = "watching" | "missing" | "paused";

export interface WatchFolder {
  id: string;
  name: string;
  status: WatchFolderStatus;
}

/** A complete file that appeared in a watched folder. */
export interface WatchedFile {
  /** The file's key in the host's ledger (its identity and state when it was offered). */
  key: string;
  /** The watched folder's id and name. */
  folder: string;
  folderName: string;
  /** The path below the watched folder ("visit 12/IM0001.dcm"). */
  relativePath: string;
  file: HostFile;
}

/** What the host tells about watched folders: their list when it changes, and files as they are complete. */
export interface WatchEvent {
  folders?: WatchFolder[];
  files?: WatchedFile[];
}

/** Tells the host who is signed in (lower-cased e-mail), or that nobody is: only their folders are watched. */
export function setWatchSession(owner: string | null): Promise<void> {
  return invokeCommand<void>("plugin:watch_folders|session", { owner });
}

export async function listWatchFolders(): Promise<WatchFolder[]> {
  return (await invokeCommand<{ folders: WatchFolder[] }>("plugin:watch_folders|list")).folders;
}

/** Shows the host's folder chooser; answers the folder now watched, or null when the user cancelled. */
export async function addWatchFolder(): Promise<Pick<WatchFolder, "id" | "name"> | null> {
  return (await invokeCommand<{ folder: Pick<WatchFolder, "id" | "name"> | null }>("plugin:watch_folders|add")).folder;
}

export function removeWatchFolder(id: string): Promise<void> {
  return invokeCommand<void>("plugin:watch_folders|remove", { id });
}

/** Files the user (or the acceptance rules) set aside for good: the host never offers them again. */
export function ignoreWatchedFiles(keys: readonly string[]): Promise<void> {
  return invokeCommand<void>("plugin:watch_folders|ignore", { keys });
}

export function onWatchEvents(listener: (event: WatchEvent) => void): () => void {
  return onHostEvent("watch", listener);
}
