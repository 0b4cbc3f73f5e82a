// Folders the host watches for the signed-in user: what a scanner or an imaging program exports there is
// offered to the page as soon as each file is complete, granted like a dropped file. The page never sees a
// folder's path, only its id and name. The host keeps a ledger of every watched file the page queued or
// ignored, and never offers one of those again.

import { onHostEvent } from "./events";
import type { Patient } from "../service/types";
import { invokeCommand } from "./invoke";
import type { WatchEvent, WatchFolder } from "./types";

/** A folder the user chose that holds files already: whether to take them too is asked before it is added. */
export interface FolderWithFiles {
  token: string;
  name: string;
  /** The files there, counted up to 1,001 ... */
  files: number;
  /** ... and past 1,000. */
  more: boolean;
  /** The home folder or the file system's root. */
  broad: boolean;
}

export type AddedFolder =
  { kind: "added"; folder: Pick<WatchFolder, "id" | "name"> } | { kind: "holds-files"; existing: FolderWithFiles };

/** Tells the host who is signed in (lower-cased e-mail), or that nobody is: only their folders are watched. */
export function setWatchSession(owner: string | null): Promise<void> {
  return invokeCommand<void>("plugin:watch_folders|session", { owner });
}

export async function listWatchFolders(): Promise<WatchFolder[]> {
  return (await invokeCommand<{ folders: WatchFolder[] }>("plugin:watch_folders|list")).folders;
}

/**
 * Shows the host's folder chooser; answers the folder now watched, the question to ask when it holds files
 * already (then `confirmWatchFolder` adds it), or null when the user cancelled.
 */
export async function addWatchFolder(): Promise<AddedFolder | null> {
  const answer = await invokeCommand<{ folder: Pick<WatchFolder, "id" | "name"> | null; existing?: FolderWithFiles }>(
    "plugin:watch_folders|add",
  );
  if (answer.folder) return { kind: "added", folder: answer.folder };
  return answer.existing ? { kind: "holds-files", existing: answer.existing } : null;
}

/** Adds the folder asked about; with `existing` false, the files already there are never taken. */
export async function confirmWatchFolder(token: string, existing: boolean): Promise<Pick<WatchFolder, "id" | "name">> {
  return (
    await invokeCommand<{ folder: Pick<WatchFolder, "id" | "name"> }>("plugin:watch_folders|confirm", {
      token,
      existing,
    })
  ).folder;
}

/** A decision for a whole series waiting for a patient: its patient, or null when it is ignored. */
export interface WatchedSeriesDecision {
  studyUid: string;
  seriesUid: string;
  patient: Patient | null;
}

/** Keeps the decision for a series, so its files that come later follow it, after a restart too. */
export function decideWatchedSeries(decision: WatchedSeriesDecision): Promise<void> {
  return invokeCommand<void>("plugin:watch_folders|decide_series", { ...decision });
}

export async function watchedSeriesDecisions(): Promise<WatchedSeriesDecision[]> {
  return (await invokeCommand<{ series: WatchedSeriesDecision[] }>("plugin:watch_folders|series")).series;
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
