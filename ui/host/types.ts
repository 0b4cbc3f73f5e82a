// The shapes the host and the page exchange that more than one of host/*.ts names. They live here, in a file
// that imports nothing, so that the event list (events.ts) can name the detail of each event without importing
// the modules that listen to it, and those modules can import events.ts back.

/** A file the host granted, as the host describes it. */
export interface HostFile {
  name: string;
  /** By the shared table of file types (upload/fileTypes.json), or "application/dicom" by content; empty when neither tells. */
  type: string;
  size: number;
  lastModified: number;
  /** Inside a dropped folder ("visit/xrays/a.stl"); empty for a file dropped or picked itself. */
  relativePath: string;
  grant: string;
  /** A DICOM media export's index (DICOMDIR), whatever its name: never uploaded. */
  index?: boolean;
}

export interface BridgeResponse {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

/** The response the host got for an upload: with its body when that was whole and small, else its rid. */
export type UploadResponse = Omit<BridgeResponse, "rid"> & { body?: string; rid?: number };

export type UploadEvent =
  | { id: string; kind: "start" }
  | { id: string; kind: "progress"; sent: number; total: number }
  | { id: string; kind: "done"; response: UploadResponse }
  /**
   * No answer came: the text the request failed with, whether a later try may work, whether the whole body
   * went out, and whether the user's pause cut it off.
   */
  | { id: string; kind: "failed"; text: string; transient: boolean; bodySent: boolean; paused?: boolean };

export type WatchFolderStatus = "watching" | "missing" | "paused";

export interface WatchFolder {
  id: string;
  name: string;
  status: WatchFolderStatus;
  /** Set when the folder is looked at on a timer, this many seconds apart, rather than heard of: a network share, or a folder the system will not watch. */
  pollSeconds?: number;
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
